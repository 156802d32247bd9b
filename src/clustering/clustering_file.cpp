// The clustering file: UTF-8 text, one line per center in center order, each the
// center's point index, ":", then every assigned point index in increasing order
// followed by ","; lines joined by "\n", no line break after the last one.
//
// The file is written to a temporary file in the target's folder and renamed over the
// target, so an existing file is either replaced whole or left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "clustering/clustering.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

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

// An existing target keeps its permissions; a new file gets those of a plain create.
mode_t new_file_mode(const std::string& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
  return 0666 & ~current_umask();
}

}  // namespace

std::string clustering_file_text(const Clustering& clustering) {
  const std::size_t m = clustering.centers.size();
  std::vector<std::vector<std::uint64_t>> members(m);
  for (std::uint64_t p = 0; p < clustering.center_of.size(); ++p) {
    const std::uint64_t j = clustering.center_of[p];
    if (j != kUnassigned) checked_at(members, j).push_back(p);
  }
  std::string text;
  for (std::size_t j = 0; j < m; ++j) {
    text += std::to_string(clustering.centers[j]);
    text += ':';
    for (const std::uint64_t p : members[j]) {
      text += std::to_string(p);
      text += ',';
    }
    text += '\n';
  }
  if (!text.empty()) text.pop_back();
  return text;
}

void Clustering::save_to_file(const std::string& path) const {
  const std::string text = clustering_file_text(*this);

  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + "." + name + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail_with_cause("Cannot open file for writing clustering", os_error_text(errno));

  auto abandon = [&](int code) {
    ::close(fd);
    ::unlink(temporary.c_str());
    fail_with_cause("Could not write into centers-file", os_error_text(code));
  };
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, new_file_mode(path)) != 0) abandon(errno);
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    fail_with_cause("Could not write into centers-file", os_error_text(code));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    fail_with_cause("Cannot open file for writing clustering", os_error_text(code));
  }
}

}  // namespace lomvar
