#include "utilities/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "utilities/error.hpp"
#include "utilities/system.hpp"

namespace lomvar {
namespace {

TEST(ThreadPool, RunsEveryIndexOnceOnExactlyTheRequestedThreads) {
  // Up to the cap (kWorkersPerCpu per available CPU, 4 on one CPU) the pool starts exactly
  // the threads asked for; 7 lies beyond the cap on one CPU, which the size says.
  for (const std::size_t threads : {1u, 2u, 7u}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), std::min(threads, worker_cap()));
    std::vector<int> hits(1000, 0);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    pool.run_indexed(hits.size(), [&](std::size_t i) {
      ++hits[i];
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1000);
    EXPECT_LE(ids.size(), threads);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    // The pool serves several batches.
    std::atomic<int> sum{0};
    pool.run_indexed(10, [&](std::size_t i) { sum += static_cast<int>(i); });
    EXPECT_EQ(sum.load(), 45);
  }
}

TEST(ThreadPool, RethrowsTheFirstFailureAfterTheBatch) {
  ThreadPool pool(4);
  std::atomic<int> finished{0};
  try {
    pool.run_indexed(100, [&](std::size_t i) {
      if (i == 3) fail("task 3 failed");
      ++finished;
    });
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "task 3 failed");
  }
  EXPECT_LT(finished.load(), 100);
  // The pool is usable after a failed batch.
  std::atomic<int> count{0};
  pool.run_indexed(5, [&](std::size_t) { ++count; });
  EXPECT_EQ(count.load(), 5);
}

TEST(ThreadPool, ZeroThreadsIsAnInternalError) {
  EXPECT_THROW(ThreadPool(0), InternalError);
  EXPECT_THROW(run_indexed(0, 1, [](std::size_t) {}), InternalError);
}

TEST(ThreadPool, StartsAtMostTheCapOfWorkersAndStillRunsEveryIndex) {
  EXPECT_EQ(worker_cap(), kWorkersPerCpu * available_cpus());
  for (const std::size_t threads : {worker_cap(), worker_cap() + 1, std::size_t{2000}, SIZE_MAX}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), std::min(threads, worker_cap()));
    std::vector<int> hits(5000, 0);
    pool.run_indexed(hits.size(), [&](std::size_t i) { ++hits[i]; });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 5000);
  }
}

}  // namespace
}  // namespace lomvar
