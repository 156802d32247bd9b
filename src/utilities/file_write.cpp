#include "utilities/file_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit before ELOOP
constexpr std::size_t kRandomChars = 8;
constexpr char kTemporaryPrefix[] = ".lomvar-";

// The temporary name a signal handler must remove: its folder and name. Written only
// while the writing thread blocks the terminating signals, published by `armed`.
struct PendingTemporary {
  int folder = -1;
  char name[sizeof kTemporaryPrefix + kRandomChars] = {};
};
PendingTemporary pending;
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

// Blocks the signals whose handler removes the temporary file for the scope, so that
// creating, renaming or removing it and recording that happen as one step.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now; the errno value of a failing close, or 0.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The process's file-creation mask, read without changing it (setting and restoring it
// would race with files other threads create meanwhile).
mode_t current_umask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The name under which the kernel reopens an open descriptor (with the rights of the file
// it refers to), or empty without /proc.
std::string reopen_path(int fd) {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc ? "/proc/self/fd/" + std::to_string(fd) : std::string();
}

// A folder descriptor and a name in it.
struct Place {
  Fd folder;
  std::string name;
};

// Splits at the last slash: "a/b" -> ("a/", "b"), "b" -> (".", "b"), "a/" -> ("a/", ".").
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path.empty() ? "." : path};
  std::string name = path.substr(slash + 1);
  return {path.substr(0, slash + 1), name.empty() ? "." : name};
}

// Opens the folder part of `path` relative to `base`, the kernel following every link on
// the way; the errno value of a failure.
int open_place(int base, const std::string& path, Place& place) {
  auto [folder, name] = split(path);
  const int fd = ::openat(base, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  place.folder = Fd(fd);
  place.name = std::move(name);
  return 0;
}

// Follows the links the name of `place` is, one at a time, from folder descriptors, so the
// place ends as the folder and name of the file the path names (or would name once
// created). The errno value of a failure.
int follow_links(Place& place) {
  for (int hops = 0;; ++hops) {
    struct stat info {};
    if (::fstatat(place.folder.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(info.st_mode)) return 0;
    if (hops == kMaxLinkHops) return ELOOP;
    std::string text(PATH_MAX, '\0');
    const ssize_t length =
        ::readlinkat(place.folder.get(), place.name.c_str(), text.data(), text.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) == text.size()) return ENAMETOOLONG;
    text.resize(static_cast<std::size_t>(length));
    Place next;
    if (const int code = open_place(place.folder.get(), text, next)) return code;
    place = std::move(next);
  }
}

// What the path names.
struct Target {
  Place place;       // where a replacement or a new file goes
  Fd found;          // O_PATH descriptor of the existing file the kernel opened
  struct stat info {};  // of `found`
  bool exists = false;
  // The file at `place` is not the one the kernel opened (a link changed meanwhile, or a
  // link of /proc/self/fd whose text is no path, such as "pipe:[1234]"): it can only be
  // written in place, through `found`.
  bool only_in_place = false;
};

int resolve(const std::string& path, Target& target) {
  if (path.empty()) return ENOENT;
  if (const int code = open_place(AT_FDCWD, path, target.place)) return code;
  // The kernel follows the links of the name with every check of an open by path.
  const int found = ::openat(target.place.folder.get(), target.place.name.c_str(), O_PATH | O_CLOEXEC);
  if (found >= 0) {
    target.found = Fd(found);
    if (::fstat(found, &target.info) != 0) return errno;
    target.exists = true;
  } else if (errno != ENOENT) {
    return errno;
  }
  const int code = follow_links(target.place);
  if (!target.exists) return code;
  struct stat there {};
  target.only_in_place =
      code != 0 ||
      ::fstatat(target.place.folder.get(), target.place.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != target.info.st_dev || there.st_ino != target.info.st_ino;
  return 0;
}

// 0 when a regular file of `size` bytes is within the process's file-size limit, else
// EFBIG (writing past the limit raises SIGXFSZ, which ends the process by default).
int file_size_obstacle(std::size_t size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return size > limit.rlim_cur ? EFBIG : 0;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void random_name(char (&name)[sizeof PendingTemporary::name]) {
  static std::atomic<std::uint64_t> counter{0};
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t bits = mix(static_cast<std::uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (static_cast<std::uint64_t>(::getpid()) << 40) ^
                           mix(counter.fetch_add(1, std::memory_order_relaxed)));
  std::memcpy(name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1);
  for (std::size_t i = 0; i < kRandomChars; ++i) {
    name[sizeof kTemporaryPrefix - 1 + i] = kAlphabet[bits % 62];
    bits /= 62;
  }
  name[sizeof name - 1] = '\0';
}

// A file being made in a folder: unnamed until `publish`, or under a temporary name.
struct NewFile {
  Fd fd;
  bool named = false;  // a temporary name is recorded in `pending`
  char temporary[sizeof PendingTemporary::name] = {};
};

class Writer {
 public:
  Writer(const FileMessages& messages, const std::function<bool()>& interrupted)
      : messages_(messages), interrupted_(interrupted) {}

  // EINTR: retry unless the caller's check says to give up.
  bool retry(int code) const { return code == EINTR && !(interrupted_ && interrupted_()); }

  // Opens the existing target for writing, through the kernel's descriptor of it, so the
  // file opened is the one found and the writer's rights on it are checked; retried after
  // a signal as the caller says. -1 with errno set.
  int open_for_writing(const Target& target, int access = O_WRONLY) const {
    const std::string reopen = reopen_path(target.found.get());
    for (;;) {
      int fd = -1;
      if (!reopen.empty()) {
        fd = ::open(reopen.c_str(), access | O_NOCTTY | O_CLOEXEC);
      } else if (target.only_in_place) {
        errno = ENOENT;
      } else {
        fd = ::openat(target.place.folder.get(), target.place.name.c_str(),
                      access | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd >= 0 || !retry(errno)) return fd;
    }
  }

  [[noreturn]] void fail_open(int code) const { fail_with_cause(messages_.open, os_error_text(code)); }
  [[noreturn]] void fail_write(int code) const { fail_with_cause(messages_.write, os_error_text(code)); }

  // Writes all of `text` at the current offset (or at `offset` for a regular file);
  // returns the errno value of a failure.
  int write_all(int fd, std::string_view text, std::optional<off_t> offset) const {
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n =
          offset ? ::pwrite(fd, text.data() + written, text.size() - written,
                            *offset + static_cast<off_t>(written))
                 : ::write(fd, text.data() + written, text.size() - written);
      if (n < 0) {
        const int code = errno;
        if (retry(code)) continue;
        return code;
      }
      written += static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Writes into what is not a regular file (a device, a FIFO) through `fd`; closes it.
  void stream(Fd fd, std::string_view text) const {
    if (const int code = write_all(fd.get(), text, std::nullopt)) fail_write(code);
    if (const int code = fd.close()) fail_write(code);
  }

  // Rewrites the regular file `fd` of `old_size` bytes in place; closes it. A failure
  // puts the old content back (when `fd` is readable: a file the writer may write but not
  // read only gets the protection of the reservation). A terminating signal waits until
  // the text is written whole.
  void in_place(Fd fd, std::string_view text, off_t old_size, bool readable) const {
    const TerminationSignalsBlocked blocked;
    std::string old(readable ? static_cast<std::size_t>(old_size) : 0, '\0');
    std::size_t got = 0;
    while (got < old.size()) {
      const ssize_t n = ::pread(fd.get(), old.data() + got, old.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_write(errno);
      if (n == 0) break;  // shrunk meanwhile: that much is the old content
      got += static_cast<std::size_t>(n);
    }
    old.resize(got);
    const std::size_t old_length = readable ? old.size() : static_cast<std::size_t>(old_size);
    auto restore_and_fail = [&](int code) {
      if (readable) {
        write_all(fd.get(), old, off_t{0});
        ::ftruncate(fd.get(), static_cast<off_t>(old.size()));
        ::fsync(fd.get());
      }
      fail_write(code);
    };
    const std::size_t head = std::min(text.size(), old_length);
    if (text.size() > old_length) {
      // The room beyond the old end first: a full disk fails here, before an old byte
      // changes. fallocate reserves it where the file system can; the tail's own write
      // then needs no new blocks.
      if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 &&
          errno != EOPNOTSUPP && errno != ENOSYS) {
        const int code = errno;
        ::ftruncate(fd.get(), static_cast<off_t>(old_length));
        fail_write(code);
      }
      if (const int code = write_all(fd.get(), text.substr(head), static_cast<off_t>(head))) {
        ::ftruncate(fd.get(), static_cast<off_t>(old_length));
        fail_write(code);
      }
    }
    if (const int code = write_all(fd.get(), text.substr(0, head), off_t{0})) restore_and_fail(code);
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) restore_and_fail(errno);
    if (::fsync(fd.get()) != 0) restore_and_fail(errno);
    if (const int code = fd.close()) fail_write(code);
  }

  // A new file in `folder` with `mode`, written whole. Empty when the folder refuses new
  // files with EACCES or EPERM and `may_refuse` is set.
  std::optional<NewFile> make(int folder, std::string_view text, mode_t mode,
                              const struct stat* owner, bool may_refuse) const {
    NewFile file;
    // Unnamed first: nothing is left behind whatever ends the process. Linking it later
    // needs /proc; without it the temporary gets a name from the start.
    int unnamed = -1;
    if (reopen_path(0).empty()) {
      errno = EOPNOTSUPP;
    } else {
      unnamed = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    }
    if (unnamed >= 0) {
      file.fd = Fd(unnamed);
    } else if ((errno == EACCES || errno == EPERM) && may_refuse) {
      return std::nullopt;
    } else if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC ||
               errno == EDQUOT) {
      fail_open(errno);
    } else {
      for (int attempt = 0; file.fd.get() < 0; ++attempt) {
        random_name(file.temporary);
        const TerminationSignalsBlocked blocked;
        const int fd = ::openat(folder, file.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
          file.fd = Fd(fd);
          file.named = true;
          arm(folder, file.temporary);
        } else if (errno != EEXIST || attempt == 100) {
          if ((errno == EACCES || errno == EPERM) && may_refuse) return std::nullopt;
          fail_open(errno);
        }
      }
    }
    auto abandon = [&](int code) {
      file.fd.close();
      discard(folder, file);
      fail_write(code);
    };
    if (owner != nullptr) {
      struct stat made {};
      if (::fstat(file.fd.get(), &made) != 0) abandon(errno);
      if ((made.st_uid != owner->st_uid || made.st_gid != owner->st_gid) &&
          ::fchown(file.fd.get(), owner->st_uid, owner->st_gid) != 0) {
        file.fd.close();
        discard(folder, file);
        return std::nullopt;
      }
    }
    // After the owner: changing the owner clears the set-user-ID and set-group-ID bits.
    if (::fchmod(file.fd.get(), mode) != 0) abandon(errno);
    if (const int code = write_all(file.fd.get(), text, std::nullopt)) abandon(code);
    if (::fsync(file.fd.get()) != 0) abandon(errno);
    return file;
  }

  // Gives the complete file `file` the name `name` in `folder`: linked there when new,
  // renamed over the old file when `replace`. Closes it.
  void publish(int folder, NewFile& file, const std::string& name, bool replace) const {
    const TerminationSignalsBlocked blocked;
    if (!file.named) {
      const std::string unnamed = reopen_path(file.fd.get());
      if (!replace) {
        // A name made meanwhile is not overwritten: linkat fails with EEXIST.
        if (::linkat(AT_FDCWD, unnamed.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          const int code = errno;
          file.fd.close();
          fail_open(code);
        }
        if (const int code = file.fd.close()) {
          ::unlinkat(folder, name.c_str(), 0);
          fail_write(code);
        }
        return;
      }
      // A rename needs a name: the complete file gets a temporary one for that moment.
      for (int attempt = 0;; ++attempt) {
        random_name(file.temporary);
        if (::linkat(AT_FDCWD, unnamed.c_str(), folder, file.temporary, AT_SYMLINK_FOLLOW) == 0) break;
        if (errno != EEXIST || attempt == 100) {
          const int code = errno;
          file.fd.close();
          fail_open(code);
        }
      }
      file.named = true;
      arm(folder, file.temporary);
    }
    if (const int code = file.fd.close()) {
      discard(folder, file);
      fail_write(code);
    }
    if (::renameat(folder, file.temporary, folder, name.c_str()) != 0) {
      const int code = errno;
      discard(folder, file);
      fail_open(code);
    }
    armed.store(false, std::memory_order_release);
  }

 private:
  static void arm(int folder, const char* name) {
    pending.folder = folder;
    std::memcpy(pending.name, name, sizeof pending.name);
    armed.store(true, std::memory_order_release);
  }

  static void discard(int folder, const NewFile& file) {
    if (!file.named) return;
    const TerminationSignalsBlocked blocked;
    ::unlinkat(folder, file.temporary, 0);
    armed.store(false, std::memory_order_release);
  }

  FileMessages messages_;
  const std::function<bool()>& interrupted_;
};

}  // namespace

void write_text_file(const std::string& path, std::string_view text, const FileMessages& messages,
                     const std::function<bool()>& interrupted) {
  const Writer writer(messages, interrupted);
  Target target;
  if (const int code = resolve(path, target)) writer.fail_open(code);
  if (target.exists && S_ISDIR(target.info.st_mode)) writer.fail_open(EISDIR);
  const int folder = target.place.folder.get();
  if (!target.exists) {
    if (const int code = file_size_obstacle(text.size())) writer.fail_write(code);
    auto file = writer.make(folder, text, 0666 & ~current_umask(), nullptr, false);
    writer.publish(folder, *file, target.place.name, false);
    return;
  }
  // A file the process already writes as its standard output or error (`/dev/stdout`, or
  // the file standard output is redirected to) is written through that stream, after what
  // it holds so far: replacing or rewriting it would lose what is written there before or
  // after.
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat open_info {};
    if (::fstat(stream, &open_info) == 0 && open_info.st_dev == target.info.st_dev &&
        open_info.st_ino == target.info.st_ino) {
      if (const int code = writer.write_all(stream, text, std::nullopt)) writer.fail_write(code);
      return;
    }
  }
  const bool regular = S_ISREG(target.info.st_mode);
  if (regular) {
    if (const int code = file_size_obstacle(text.size())) writer.fail_write(code);
  }
  // Opening checks the writer's own permission on the file, which a rename over it would
  // bypass; for what is not a regular file this is the write itself.
  Fd fd(writer.open_for_writing(target));
  if (fd.get() < 0) writer.fail_open(errno);
  if (!regular) {
    writer.stream(std::move(fd), text);
    return;
  }
  if (target.info.st_nlink == 1 && !target.only_in_place) {
    fd.close();
    if (auto file = writer.make(folder, text, target.info.st_mode & 07777, &target.info, true)) {
      writer.publish(folder, *file, target.place.name, true);
      return;
    }
  }
  // Read access too where the writer has it, to keep a copy of the old content.
  fd.close();
  fd = Fd(writer.open_for_writing(target, O_RDWR));
  const bool readable = fd.get() >= 0;
  if (!readable) fd = Fd(writer.open_for_writing(target));
  if (fd.get() < 0) writer.fail_open(errno);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) writer.fail_write(errno);
  writer.in_place(std::move(fd), text, now.st_size, readable);
}

int write_obstacle(const std::string& path) {
  Target target;
  if (const int code = resolve(path, target)) return code;
  if (target.exists) {
    if (S_ISDIR(target.info.st_mode)) return EISDIR;
    const std::string reopen = reopen_path(target.found.get());
    const int ok = reopen.empty()
                       ? ::faccessat(target.place.folder.get(), target.place.name.c_str(), W_OK, AT_EACCESS)
                       : ::faccessat(AT_FDCWD, reopen.c_str(), W_OK, AT_EACCESS);
    return ok == 0 ? 0 : errno;
  }
  return ::faccessat(target.place.folder.get(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

void remove_pending_temporary() noexcept {
  if (armed.load(std::memory_order_acquire)) ::unlinkat(pending.folder, pending.name, 0);
}

}  // namespace lomvar
