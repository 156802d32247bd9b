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

// Asks the system to back the whole pages of [data, data + bytes) with large pages where it
// can (Linux's transparent huge pages on request). Call it before the memory is first
// touched: a fresh buffer of hundreds of megabytes then costs a few hundred page faults
// instead of one per 4 KiB page, which made the first writes of such buffers slower than
// the work done in them. A hint only: nothing changes where the system declines.
void prefer_large_pages(void* data, std::size_t bytes);

// Makes room for `size` elements in a new buffer whose pages are preferred large (see
// prefer_large_pages), unless v has the room already; for buffers of many megabytes that
// are allocated and then filled once.
template <class Vector>
void reserve_large(Vector& v, std::size_t size) {
  if (size <= v.capacity()) return;
  Vector fresh;
  fresh.reserve(size);
  prefer_large_pages(fresh.data(), size * sizeof(typename Vector::value_type));
  fresh.assign(v.begin(), v.end());
  v.swap(fresh);
}

// v.resize(size) and v.resize(size, value) in such a buffer.
template <class Vector>
void resize_large(Vector& v, std::size_t size) {
  reserve_large(v, size);
  v.resize(size);
}
template <class Vector>
void resize_large(Vector& v, std::size_t size, const typename Vector::value_type& value) {
  reserve_large(v, size);
  v.resize(size, value);
}

using Clock = std::chrono::steady_clock;

inline std::chrono::nanoseconds elapsed(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

}  // namespace lomvar
