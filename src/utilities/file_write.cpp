#include "utilities/file_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit before ELOOP
constexpr std::size_t kRandomChars = 8;
constexpr char kTemporaryPrefix[] = ".lomvar-";

// The temporary file a signal handler must remove: its folder and name. Written only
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

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the path names once symbolic links are followed.
struct Target {
  std::string path;  // where a replacement goes: the name the last link points to
  bool exists = false;
  struct stat info {};
  // The path names a file that `path` does not (a link of /proc/self/fd whose text is
  // not a path, such as "pipe:[1234]"): it can only be written through the given path.
  bool only_in_place = false;
};

// Follows links as open() would; returns the errno value of a failure.
int resolve(const std::string& given, Target& target) {
  std::string path = given;
  for (int hops = 0;; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) return errno;
      target.path = path;
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      target.path = path;
      target.exists = true;
      target.info = info;
      break;
    }
    if (hops == kMaxLinkHops) return ELOOP;
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) == text.size()) return ENAMETOOLONG;
    text.resize(static_cast<std::size_t>(length));
    path = text.starts_with('/') ? text : folder_of(path) + text;
  }
  struct stat followed {};
  if (::stat(given.c_str(), &followed) != 0) {
    // A dangling link names a file to create; any other failure is the caller's answer.
    return errno == ENOENT ? 0 : errno;
  }
  if (!target.exists || followed.st_dev != target.info.st_dev ||
      followed.st_ino != target.info.st_ino) {
    target.path = given;
    target.exists = true;
    target.info = followed;
    target.only_in_place = true;
  }
  return 0;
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

class Writer {
 public:
  Writer(const FileMessages& messages, const std::function<bool()>& interrupted)
      : messages_(messages), interrupted_(interrupted) {}

  // EINTR: retry unless the caller's check says to give up.
  bool retry(int code) const { return code == EINTR && !(interrupted_ && interrupted_()); }

  // open() for writing, retried after a signal as the caller says; -1 with errno set.
  int open_for_writing(const std::string& path) const {
    for (;;) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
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

  // Writes into the open file `fd` itself; closes it. A terminating signal waits until a
  // regular file is written whole.
  void in_place(int fd, std::string_view text, bool regular) const {
    std::optional<TerminationSignalsBlocked> blocked;
    if (regular) blocked.emplace();
    auto abandon = [&](int code) {
      ::close(fd);
      fail_write(code);
    };
    if (regular) {
      // Reserve the room first: a full disk must fail before the old content changes.
      // FALLOC_FL_KEEP_SIZE: the file's length only changes with the text itself.
      if (!text.empty() &&
          ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 &&
          errno != EOPNOTSUPP && errno != ENOSYS) {
        abandon(errno);
      }
      if (const int code = write_all(fd, text, off_t{0})) abandon(code);
      if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) abandon(errno);
      if (::fsync(fd) != 0) abandon(errno);
    } else if (const int code = write_all(fd, text, std::nullopt)) {
      abandon(code);
    }
    if (::close(fd) != 0) fail_write(errno);
  }

  // Writes a temporary file next to `target.path` and renames it over the name. Returns
  // false, having changed nothing, when an existing file cannot be replaced by one like
  // it (its folder refuses a new file, or its owner cannot be kept); the caller then
  // writes in place.
  bool replace(const Target& target, std::string_view text) const {
    const std::string folder_path = folder_of(target.path);
    const std::string name = name_of(target.path);
    const int folder = ::open(folder_path.empty() ? "." : folder_path.c_str(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) fail_open(errno);

    int fd = -1;
    char temporary[sizeof PendingTemporary::name];
    for (int attempt = 0; fd < 0; ++attempt) {
      random_name(temporary);
      const TerminationSignalsBlocked blocked;
      fd = ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        pending.folder = folder;
        std::memcpy(pending.name, temporary, sizeof temporary);
        armed.store(true, std::memory_order_release);
      } else if (errno != EEXIST || attempt == 100) {
        const int code = errno;
        ::close(folder);
        // A file the writer may write in a folder it may not: written in place.
        if (target.exists && (code == EACCES || code == EPERM)) return false;
        fail_open(code);
      }
    }
    auto discard = [&] {
      const TerminationSignalsBlocked blocked;
      ::unlinkat(folder, temporary, 0);
      armed.store(false, std::memory_order_release);
    };
    auto abandon = [&](int code, bool opening) {
      if (fd >= 0) ::close(fd);
      discard();
      ::close(folder);
      if (opening) fail_open(code);
      fail_write(code);
    };

    const mode_t mode = target.exists ? target.info.st_mode & 07777 : 0666 & ~current_umask();
    if (target.exists) {
      struct stat made {};
      if (::fstat(fd, &made) != 0) abandon(errno, false);
      if ((made.st_uid != target.info.st_uid || made.st_gid != target.info.st_gid) &&
          ::fchown(fd, target.info.st_uid, target.info.st_gid) != 0) {
        ::close(fd);
        discard();
        ::close(folder);
        return false;
      }
    }
    // After the owner: changing the owner clears the set-user-ID and set-group-ID bits.
    if (::fchmod(fd, mode) != 0) abandon(errno, false);
    if (const int code = write_all(fd, text, std::nullopt)) abandon(code, false);
    if (::fsync(fd) != 0) abandon(errno, false);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon(errno, false);
    {
      const TerminationSignalsBlocked blocked;
      if (::renameat(folder, temporary, folder, name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(folder, temporary, 0);
        armed.store(false, std::memory_order_release);
        ::close(folder);
        fail_open(code);
      }
      armed.store(false, std::memory_order_release);
    }
    ::close(folder);
    return true;
  }

 private:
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
  if (!target.exists) {
    writer.replace(target, text);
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
  // Opening checks the writer's own permission on the file, which a rename over it would
  // bypass; for what is not a regular file this is the write itself.
  const int fd = writer.open_for_writing(target.path);
  if (fd < 0) writer.fail_open(errno);
  if (regular && target.info.st_nlink == 1 && !target.only_in_place) {
    ::close(fd);
    if (writer.replace(target, text)) return;
    const int again = writer.open_for_writing(target.path);
    if (again < 0) writer.fail_open(errno);
    writer.in_place(again, text, true);
    return;
  }
  writer.in_place(fd, text, regular);
}

int write_obstacle(const std::string& path) {
  Target target;
  if (const int code = resolve(path, target)) return code;
  if (target.exists) {
    if (S_ISDIR(target.info.st_mode)) return EISDIR;
    return ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  }
  // (A name longer than the system allows already failed to resolve.)
  const std::string folder = folder_of(target.path);
  const char* where = folder.empty() ? "." : folder.c_str();
  return ::faccessat(AT_FDCWD, where, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

void remove_pending_temporary() noexcept {
  if (armed.load(std::memory_order_acquire)) ::unlinkat(pending.folder, pending.name, 0);
}

}  // namespace lomvar
