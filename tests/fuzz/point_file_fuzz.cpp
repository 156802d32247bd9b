// libFuzzer target: the point-file reader on arbitrary bytes.
//
// The first byte picks the `expected` hint (0, 1, 1000 or 2^64 - 1, the extremes users
// pass); the rest is the file, handed over as an in-memory file so no disk is touched.
// Every input must load or fail with the reader's InternalError; anything else (a crash,
// a sanitizer report, another exception, an allocation beyond the fuzzer's limit) is a
// finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "space/space.hpp"
#include "utilities/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::uint64_t kExpected[] = {0, 1, 1000, UINT64_MAX};
  const std::uint64_t expected = kExpected[data[0] % 4];
  const int fd = ::memfd_create("points", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written + 1 < size) {
    const ssize_t n = ::write(fd, data + 1 + written, size - 1 - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  try {
    const lomvar::SpaceND space =
        lomvar::SpaceND::by_file("/proc/self/fd/" + std::to_string(fd), expected, false);
    // A loaded space is consistent: one label per point, dim coordinates per point.
    if (space.values.size() != space.size() * space.dim) std::abort();
  } catch (const lomvar::InternalError&) {
    // A documented refusal of the input.
  }
  ::close(fd);
  return 0;
}
