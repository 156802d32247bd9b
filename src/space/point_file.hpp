// The point-file reader's bounds and its account of a failure (the reader itself is
// SpaceND::by_file, implemented in point_file.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "space/space.hpp"

namespace lomvar {

// The longest line of a point file the reader accepts, in bytes (without its line break):
// a million coordinates of 15 characters and more.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 24;

// What made a point file fail, for a front end that explains it in its own words; the
// reader's messages stay as they are.
struct PointFileFailure {
  enum class Kind { none, too_long, utf8, entries, coordinate, label, empty };
  Kind kind = Kind::none;
  std::uint64_t line = 0;      // the number of points read before the line
  std::uint64_t field = 0;     // coordinate: the index of the field
  std::uint64_t expected = 0;  // entries: the coordinates of the earlier lines
  std::uint64_t found = 0;     // entries: the coordinates of this line
  std::string text;            // the line (its first 200 bytes), for entries/coordinate/label
};

struct PointFileReading {
  bool header = false;                  // the first line is a header row and is skipped
  PointFileFailure* failure = nullptr;  // filled before a failure is thrown
};

// SpaceND::by_file with the choices of `reading`.
SpaceND read_point_file(const std::string& path, std::uint64_t expected, bool verbose,
                        const PointFileReading& reading);

}  // namespace lomvar
