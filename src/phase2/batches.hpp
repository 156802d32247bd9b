// Batches of indexed tasks for the private assignment search.
#pragma once

#include <cstddef>
#include <functional>

#include "utilities/thread_pool.hpp"

namespace lomvar::phase2 {

// Below this many elements touched a batch runs on the calling thread: waking the
// workers would cost more than the work.
inline constexpr std::size_t kSmallBatch = std::size_t{1} << 15;

// task(0) .. task(count-1), on the pool or, for a small batch or a single task, inline.
// Tasks write their results by index, so where they ran never shows in the results.
inline void run_batch(ThreadPool& pool, std::size_t count, std::size_t elements,
                      const std::function<void(std::size_t)>& task) {
  if (count <= 1 || elements < kSmallBatch) {
    for (std::size_t t = 0; t < count; ++t) task(t);
    return;
  }
  pool.run_indexed(count, task);
}

}  // namespace lomvar::phase2
