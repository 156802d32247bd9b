// Text forms of the values that the log, the messages and the files show.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lomvar {

// The largest of s, ms, µs and ns with a non-zero integer part (ns below one
// microsecond, zero included), the remainder down to nanoseconds with trailing zeros
// removed: 2.5s, 12.034ms, 870ns, 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// The shortest decimal text that reads back to the same single-precision value, never
// in exponent form: 3, 0.25, 2.5, 340282350000000000000000000000000000000. Infinities
// are "inf" and "-inf", a NaN is "NaN".
std::string format_f32(float value);

// Seconds as a double: whole seconds plus nanoseconds / 1e9.
double to_seconds(std::chrono::nanoseconds d);

}  // namespace lomvar
