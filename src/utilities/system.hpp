// Facts about the machine and the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lomvar {

// Number of logical CPUs this process may run on (at least 1).
std::size_t available_cpus();

// Bytes of physical memory of the machine (0 when unknown).
std::uint64_t physical_memory_bytes();

using Clock = std::chrono::steady_clock;

inline std::chrono::nanoseconds elapsed(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

}  // namespace lomvar
