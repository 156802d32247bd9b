/*
 * Builds text for durations and floats by splitting a value into decimal digits and placing the
 * point by hand, and converts durations to seconds. The functions share no state, and no call
 * depends on an earlier one.
 */
#include "utilities/format.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace lomvar {

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations cannot come from a monotonic clock; show them as zero.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // These defaults serve values below 1000 ns: dividing by 1 leaves no remainder, so the fraction
  // step is skipped.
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
    // Restores the leading zeros that to_string drops: 12034000 ns leaves rest 34000, padded to
    // 034000 and trimmed to 12.034ms. The count cannot wrap, because rest is below unit, which is
    // 10 to the power of digits.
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
  // The shortest round-trip digits come from the scientific form; they are then laid
  // out in positional notation (the exact binary value's extra digits are not shown).
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (result.ec != std::errc()) return "NaN";
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // stoi accepts the explicit sign and leading zero of exponents such as +03 or -02.
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // value = 0.d1d2d3... × 10^(exponent + 1)
  const int point = exponent + 1;
  // 0.025 arrives as 2.5e-02: digits 25, point -1, so one zero goes before them.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 arrives as 1.5e+03: digits 15, point 4, so two zeros follow. Zero has the digit 0 and
    // point 1, giving 0, or -0 when negative.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

double to_seconds(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  // Splitting first keeps the whole seconds exact even when the nanosecond count exceeds the 53
  // bits of a double. Both parts share the sign: -1.5 s gives -1 plus -0.5.
  return static_cast<double>(ns / 1'000'000'000) +
         static_cast<double>(ns % 1'000'000'000) / 1'000'000'000.0;
}

}  // namespace lomvar
