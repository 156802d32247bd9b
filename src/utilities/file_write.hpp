// Writing a whole text file to a path the user names, the way a careful program does.
//
// Every name is resolved by the kernel, relative to the descriptor of a folder that was
// opened once, so the write meets exactly the checks a shell redirect meets (search and
// write rights, the protected-symlink rule of sticky folders, ELOOP) and a link swapped
// while the text is written cannot redirect it. A link is followed: it keeps pointing where
// it pointed and the file it names gets the text. The links are followed one at a time
// from folder descriptors (readlinkat, openat with O_PATH), and the file found at the end
// must be the one the kernel opened for the path, otherwise it is only written in place
// through the kernel's own descriptor.
//
// What happens depends on what the path names:
// - nothing: the text is written into an unnamed file (O_TMPFILE) in the folder, which is
//   linked to the name only when complete, with the mode of a plain create (0666 less the
//   umask); where the file system has no unnamed files, a temporary file is used;
// - a regular file with one name, owned by the writer (or whose owner the writer can
//   keep): it is replaced atomically by such a file renamed over it within the opened
//   folder; the replacement keeps the mode, the owner and the group, and a failure leaves
//   the old file exactly as it was;
// - a regular file with other hard links, or whose owner or folder does not allow a
//   replacement like it: it is written in place, so every name keeps sharing the content
//   and the owner stays. The old content is kept in memory and put back when the write
//   fails; the part beyond the old length is written first (or reserved with fallocate),
//   so a full disk fails before the first old byte changes. SIGINT/SIGTERM/SIGHUP/SIGQUIT
//   wait until the text is written whole;
// - anything else (a device, a FIFO, a socket): opened and written in place, as any
//   program writing to the path would (a FIFO blocks until it has a reader);
// - the file the process's standard output or error goes to (`/dev/stdout`, or a file
//   standard output is redirected to): written through that stream, after what it holds.
// A target the writer may not write is refused with the system's error text, even where
// the folder would allow a rename over it. A text longer than the process's file-size
// limit (RLIMIT_FSIZE) is refused with EFBIG before any file is touched, so SIGXFSZ can
// neither end the process partway nor leave a file half written.
//
// The unnamed file never needs removing. The temporary file of the fallback, and the name
// an unnamed file gets for the moment before it is renamed over an existing file, are
// ".lomvar-XXXXXXXX" (16 bytes), so any valid target name works; they are removed on every
// failure, and `remove_pending_temporary` removes them from a signal handler. At most one
// file is written at a time per process for the handler's sake; concurrent writers are
// still correct, only the handler may then miss one.
//
// Failures throw InternalError: "{open_message}: {system text} (os error N)" when the
// target cannot be opened or replaced, "{write_message}: ..." when writing fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lomvar {

struct FileMessages {
  std::string_view open;   // e.g. "Cannot open file for writing clustering"
  std::string_view write;  // e.g. "Could not write into centers-file"
};

// `interrupted` is asked when a blocking open or write (a FIFO waiting for its reader, a
// full pipe) was interrupted by a signal: true ends the write as a failure with EINTR
// (having removed any temporary file), false retries. Without it the call retries.
void write_text_file(const std::string& path, std::string_view text, const FileMessages& messages,
                     const std::function<bool()>& interrupted = {});

// What writing `path` is already known to fail with, before anything is computed: an
// existing target the writer may not write, a directory, a missing or unwritable folder
// of a new file, a name longer than the system allows, a link the kernel refuses to
// follow. The errno value, or 0 when nothing stands in the way. Changes nothing (a FIFO is
// not opened).
int write_obstacle(const std::string& path);

// Removes the temporary file of the write in progress, if any. Async-signal-safe: meant
// for a handler of SIGINT/SIGTERM that then ends the process.
void remove_pending_temporary() noexcept;

}  // namespace lomvar
