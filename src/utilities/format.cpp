#include "utilities/format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace lomvar {

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations cannot come from a monotonic clock; show them as zero.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t unit = 1;
  int digits = 0;
  const char* suffix = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    digits = 9;
    suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    digits = 6;
    suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    digits = 3;
    suffix = "\xC2\xB5s";
  }
  std::string text = std::to_string(ns / unit);
  const std::uint64_t rest = ns % unit;
  if (rest != 0) {
    std::string fraction = std::to_string(rest);
    fraction.insert(0, static_cast<std::size_t>(digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text += '.';
    text += fraction;
  }
  text += suffix;
  return text;
}

std::string format_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest fixed text that round-trips.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return "NaN";
  return std::string(buffer, result.ptr);
}

double to_seconds(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) +
         static_cast<double>(ns % 1'000'000'000) / 1'000'000'000.0;
}

}  // namespace lomvar
