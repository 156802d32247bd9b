// Facts about the machine and the clock.
#pragma once

#include <chrono>
#include <cstddef>

namespace lomvar {

// Number of logical CPUs this process may run on (at least 1).
std::size_t available_cpus();

using Clock = std::chrono::steady_clock;

inline std::chrono::nanoseconds elapsed(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

}  // namespace lomvar
