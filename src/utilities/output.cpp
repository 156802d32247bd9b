#include "utilities/output.hpp"

#include <cerrno>
#include <cstdio>

namespace lomvar {

int write_stdout_checked(std::string_view text) {
  errno = 0;
  const bool complete = text.empty() || std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (complete && std::fflush(stdout) == 0) return 0;
  const int code = errno != 0 ? errno : EIO;
  // Later writes try again rather than fail for this one.
  std::clearerr(stdout);
  return code;
}

void write_stdout(std::string_view text) { write_stdout_checked(text); }

}  // namespace lomvar
