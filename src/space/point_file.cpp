// The point file reader.
//
// Format: UTF-8 text, one point per line ("\n", an optional "\r" before it is dropped),
// fields split at every "," with nothing trimmed; the last field is the color label,
// the others are coordinates. All lines have as many fields as the first line with at
// least one coordinate. Line numbers in messages count from 0 (the number of points
// read before the line).
//
// Bounds: what a file can make the reader hold is proportional to what it holds itself.
// A line longer than kMaxLineBytes is refused (a file without line breaks, a sparse file
// of zeros, fails after that many bytes instead of filling memory); the coordinates and
// labels are kept as they are read, nothing is allocated per color label.
//
// Stopping: the file is opened without blocking (a FIFO without a writer does not hang
// the open), and where it is not a regular file every read first waits in slices of
// kWaitSlice for data; a stop request of the run (check_stop) is honoured between slices
// and between chunks.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "space/point_file.hpp"
#include "space/space.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t j = 1; j < len; ++j) {
      const auto cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                          (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal float: [+-] digits [. digits] [(e|E) [+-] digits], at least one mantissa
// digit; or [+-] followed by nan, inf or infinity in any letter case. Rounded to the
// nearest single-precision value; magnitudes beyond its range become infinities.
std::optional<float> parse_f32(std::string_view field) {
  std::string_view body = field;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "nan")) {
    return negative ? -std::numeric_limits<float>::quiet_NaN()
                    : std::numeric_limits<float>::quiet_NaN();
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  }
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      negative_exponent = body[i] == '-';
      ++i;
    }
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  float value = 0.0f;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // The correctly rounded value is an infinity (overflow) or zero (underflow).
    double wide = 0.0;
    const auto wide_result = std::from_chars(body.data(), body.data() + body.size(), wide);
    const bool overflow = wide_result.ec == std::errc() ? wide >= 1.0 : !negative_exponent;
    value = overflow ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// An unsigned 64-bit label: [+] digits. Returns the description of a failure.
std::optional<std::string> parse_label(std::string_view field, std::uint64_t& out) {
  std::string_view body = field;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (field.empty()) return "cannot parse integer from empty string";
  if (body.empty()) return "invalid digit found in string";
  std::uint64_t value = 0;
  for (const char c : body) {
    if (!is_digit(c)) return "invalid digit found in string";
  }
  for (const char c : body) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return "number too large to fit in target type";
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

constexpr std::size_t kReadChunk = std::size_t{1} << 16;
constexpr int kWaitSliceMs = 50;

// An open point file, read in chunks.
class Source {
 public:
  explicit Source(const std::string& path) {
    // O_NONBLOCK only for the open: a FIFO without a writer must not block it.
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR && !stop_requested());
    if (fd_ < 0) fail_with_cause("Cannot open file to read ndpoints.", os_error_text(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail_with_cause("Cannot open file to read ndpoints.", os_error_text(errno));
    if (S_ISDIR(info.st_mode)) fail_with_cause("Cannot open file to read ndpoints.", os_error_text(EISDIR));
    regular_ = S_ISREG(info.st_mode);
    if (regular_) size_ = static_cast<std::uint64_t>(info.st_size);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
  ~Source() { ::close(fd_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The size of a regular file, absent for a stream.
  std::optional<std::uint64_t> size() const { return size_; }

  // Up to `room` bytes into `into`; 0 at the end. Honours a stop request while waiting.
  std::size_t read(char* into, std::size_t room) {
    for (;;) {
      check_stop();
      if (!regular_) {
        pollfd ready{fd_, POLLIN, 0};
        const int n = ::poll(&ready, 1, kWaitSliceMs);
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
      }
      const ssize_t got = ::read(fd_, into, room);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a stream another process set non-blocking
        pollfd ready{fd_, POLLIN, 0};
        ::poll(&ready, 1, kWaitSliceMs);
        continue;
      }
      fail(os_error_text(errno));
    }
  }

 private:
  int fd_ = -1;
  bool regular_ = false;
  std::optional<std::uint64_t> size_;
};

}  // namespace

SpaceND SpaceND::by_file(const std::string& path, std::uint64_t expected, bool verbose) {
  return read_point_file(path, expected, verbose, PointFileReading{});
}

SpaceND read_point_file(const std::string& path, std::uint64_t expected, bool verbose,
                        const PointFileReading& reading) {
  auto note = [&](PointFileFailure::Kind kind, std::uint64_t line, std::string_view text = {}) {
    if (reading.failure == nullptr) return;
    reading.failure->kind = kind;
    reading.failure->line = line;
    reading.failure->text = std::string(text.substr(0, 200));
  };
  Source file(path);

  // `expected` is a hint: never reserve beyond what the file can hold. A line of d
  // coordinates takes at least 2d + 2 bytes (one character per field, the commas, the line
  // break; the last line may lack it), so a file of s bytes holds at most (s + 1) / (2d + 2)
  // such lines: at most one coordinate per two bytes, whatever its shape. A stream of
  // unknown size gets room for about a million coordinates.
  const std::optional<std::uint64_t> size = file.size();
  auto room_for = [&](std::uint64_t coordinates) {
    const std::uint64_t most = size ? (*size + 1) / (2 * coordinates + 2)
                                    : (std::uint64_t{1} << 20) / (coordinates + 1);
    return std::min(expected, most);
  };

  std::vector<float> values;
  std::vector<std::uint64_t> colors;
  std::uint64_t dim = 0;
  bool dim_set = false;

  bool skip = reading.header;
  auto handle_line = [&](std::string_view line) {
    if (skip) {
      skip = false;
      return;
    }
    const std::uint64_t number = colors.size();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) {
      note(PointFileFailure::Kind::utf8, number);
      fail("stream did not contain valid UTF-8");
    }
    auto wrong_entries = [&](std::uint64_t expected_count, std::uint64_t found) {
      note(PointFileFailure::Kind::entries, number, line);
      if (reading.failure != nullptr) {
        reading.failure->expected = expected_count;
        reading.failure->found = found;
      }
      fail_eq(expected_count, found, "Line " + std::to_string(number) + " has the wrong number of entries.");
    };
    std::uint64_t fields = 1;
    for (const char c : line) fields += c == ',' ? 1 : 0;
    const std::uint64_t coordinates = fields - 1;
    if (number == 0) colors.reserve(room_for(coordinates));
    if (dim_set && coordinates != dim) wrong_entries(dim, coordinates);
    if (!dim_set && coordinates != 0) {
      // Earlier lines that held only a label fixed the dimension at 0.
      if (number != 0) wrong_entries(0, coordinates);
      dim = coordinates;
      dim_set = true;
      values.reserve(room_for(dim) * dim);
    }
    std::size_t start = 0;
    for (std::uint64_t f = 0; f < coordinates; ++f) {
      const std::size_t end = line.find(',', start);
      const std::string_view field = line.substr(start, end - start);
      const auto value = parse_f32(field);
      if (!value) {
        note(PointFileFailure::Kind::coordinate, number, line);
        if (reading.failure != nullptr) reading.failure->field = f;
        fail_with_cause("Cannot parse entry " + std::to_string(f) + " to f32  on line " +
                            std::to_string(number) + ".",
                        "invalid float literal");
      }
      values.push_back(*value);
      start = end + 1;
    }
    std::uint64_t label = 0;
    if (auto error = parse_label(line.substr(start), label)) {
      note(PointFileFailure::Kind::label, number, line);
      fail_with_cause("Cannot parse color-entry to u16 on line " + std::to_string(number), *error);
    }
    colors.push_back(label);
  };

  // A line split by the end of a chunk is gathered in `pending`, at most kMaxLineBytes.
  std::string pending;
  auto gather = [&](std::string_view part) {
    if (pending.size() + part.size() > kMaxLineBytes) {
      note(PointFileFailure::Kind::too_long, colors.size());
      fail("Line " + std::to_string(colors.size()) + " is longer than " +
           std::to_string(kMaxLineBytes) +
           " bytes, the longest line the reader accepts (a point file holds one point per "
           "line, ended by a line break)");
    }
    pending.append(part);
  };
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    const std::size_t got = file.read(buffer.data(), buffer.size());
    if (got == 0) break;
    std::string_view chunk(buffer.data(), got);
    for (;;) {
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        gather(chunk);
        break;
      }
      if (pending.empty()) {
        if (newline > kMaxLineBytes) gather(chunk.substr(0, newline));
        handle_line(chunk.substr(0, newline));
      } else {
        gather(chunk.substr(0, newline));
        handle_line(pending);
        pending.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
  }
  if (!pending.empty()) handle_line(pending);

  // An empty file is a failure, so it must not be announced as a successful load.
  if (colors.empty()) {
    note(PointFileFailure::Kind::empty, 0);
    fail("No maximal color found");
  }
  SpaceND::gamma_of(colors);
  if (verbose) {
    write_log("\n**** Successfully loaded " + std::to_string(colors.size()) +
                 " points/colors (dimension: " + std::to_string(dim) + ") from '" + path + "'\n");
  }
  PointRows rows;
  rows.count = colors.size();
  rows.dim = dim;
  rows.values = std::move(values);
  return SpaceND::by_ndpoints(std::move(rows), std::move(colors));
}

}  // namespace lomvar
