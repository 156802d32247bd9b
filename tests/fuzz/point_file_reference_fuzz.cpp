// libFuzzer target: the point-file reader against a simple reference parser, on files
// that cross the reader's 64 KiB chunks.
//
// The first byte holds the choices: bit 0 the header option, bits 1-7 a number of copies.
// The file is the rest of the input repeated until it passes 64 KiB plus as many bytes as
// the copies say, so that lines (and the line breaks, "\r\n" pairs and numbers in them)
// straddle the chunk boundaries at every offset the inputs reach. The reference reads
// the whole text at once with the format's own rules (strtof for the values, once a field
// has the format's shape); the reader must fail exactly when the reference fails and
// otherwise give the same dimension, the same coordinates bit for bit (NaNs by sign) and
// the same labels.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "space/point_file.hpp"
#include "space/space.hpp"
#include "utilities/error.hpp"

namespace {

struct Points {
  std::uint64_t dim = 0;
  std::vector<float> values;
  std::vector<std::uint64_t> labels;
};

bool digits(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

bool is_word(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((s[i] | 0x20) != word[i]) return false;
  }
  return true;
}

std::optional<float> reference_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (!(is_word(body, "nan") || is_word(body, "inf") || is_word(body, "infinity"))) {
    const bool before = digits(s, i);
    bool after = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      after = digits(s, i);
    }
    if (!before && !after) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits(s, i)) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
  }
  const std::string text(s);
  return std::strtof(text.c_str(), nullptr);
}

std::optional<std::uint64_t> reference_label(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Points> reference(std::string_view text, bool header) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  if (header && !lines.empty()) lines.erase(lines.begin());
  if (lines.empty()) return std::nullopt;
  Points points;
  std::optional<std::uint64_t> fields;
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> parts;
    for (;;) {
      const std::size_t comma = line.find(',');
      parts.push_back(line.substr(0, comma));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    if (fields && *fields != parts.size()) return std::nullopt;
    fields = parts.size();
    for (std::size_t f = 0; f + 1 < parts.size(); ++f) {
      const auto value = reference_float(parts[f]);
      if (!value) return std::nullopt;
      points.values.push_back(*value);
    }
    const auto label = reference_label(parts.back());
    if (!label || *label > lomvar::kMaxColorLabel) return std::nullopt;
    points.labels.push_back(*label);
  }
  points.dim = *fields - 1;
  return points;
}

bool same_float(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool header = (data[0] & 1) != 0;
  const std::size_t extra = static_cast<std::size_t>(data[0] >> 1) * 521;
  const std::string_view piece(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  while (text.size() < (std::size_t{1} << 16) + extra) text += piece;

  const int fd = ::memfd_create("points", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  std::optional<lomvar::SpaceND> space;
  lomvar::PointFileReading reading;
  reading.header = header;
  try {
    space = lomvar::read_point_file("/proc/self/fd/" + std::to_string(fd), 1000, false, reading);
  } catch (const lomvar::InternalError&) {
  }
  ::close(fd);

  const std::optional<Points> expected = reference(text, header);
  if (space.has_value() != expected.has_value()) std::abort();
  if (!space) return 0;
  if (space->dim != expected->dim || space->colors != expected->labels) std::abort();
  if (space->values.size() != expected->values.size()) std::abort();
  for (std::size_t i = 0; i < expected->values.size(); ++i) {
    if (!same_float(space->values[i], expected->values[i])) std::abort();
  }
  return 0;
}
