/*
 * Fixes the exact texts of durations and floats, and the conversion of nanoseconds to seconds.
 */
#include "utilities/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace lomvar {
namespace {

using std::chrono::nanoseconds;

// 12'034'001 ns has no whole second, so it is shown in milliseconds: 12, then the remainder 034001
// with its leading zero. Trailing zeros are dropped, and seconds are the largest unit, so 61 s
// stays "61s".
TEST(FormatDuration, PicksLargestUnitWithNonZeroIntegerPart) {
  const struct {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "0ns"},
      {870, "870ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {12'034'000, "12.034ms"},
      {12'034'001, "12.034001ms"},
      {2'500'000'000, "2.5s"},
      {1'000'000'001, "1.000000001s"},
      {61'000'000'000, "61s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text) << c.ns;
}

// Only the digits needed to read the same float back are given, then zeros: the largest float
// becomes 34028235 followed by 31 zeros.
TEST(FormatF32, ShortestRoundTripWithoutExponent) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {3.0f, "3"},
      {0.25f, "0.25"},
      {2.5f, "2.5"},
      {0.0f, "0"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {-std::numeric_limits<float>::max(), "-340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text);
  EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

TEST(ToSeconds, WholeSecondsPlusNanoseconds) {
  EXPECT_DOUBLE_EQ(to_seconds(nanoseconds(2'500'000'000)), 2.5);
  EXPECT_DOUBLE_EQ(to_seconds(nanoseconds(0)), 0.0);
}

}  // namespace
}  // namespace lomvar
