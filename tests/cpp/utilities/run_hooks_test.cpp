/*
 * Shows how hooks put in force by ScopedRunHooks reach check_stop, write_log and the workers of a
 * pool, and how run_stoppable joins a piece of work to a poll that may end it. The stop flag
 * belongs to the caller. Tests that stop running work put the same flag into the hooks, which is
 * how the work comes to see it.
 */
#include "utilities/run_hooks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utilities/thread_pool.hpp"

namespace lomvar {
namespace {

using std::chrono::milliseconds;

TEST(RunHooks, WithoutHooksNothingStopsAndNothingIsReported) {
  EXPECT_EQ(current_run_hooks(), nullptr);
  EXPECT_FALSE(stop_requested());
  EXPECT_NO_THROW(check_stop());
  EXPECT_NO_THROW(report_progress(0, 1, "phase 1"));
}

TEST(RunHooks, ScopesNestAndRestore) {
  std::atomic<bool> stop{true};
  RunHooks outer;
  RunHooks inner;
  // Only the inner hooks carry the raised flag, so stop_requested() shows which hooks are in
  // force.
  inner.stop = &stop;
  {
    ScopedRunHooks a(&outer);
    EXPECT_EQ(current_run_hooks(), &outer);
    EXPECT_FALSE(stop_requested());
    {
      ScopedRunHooks b(&inner);
      EXPECT_THROW(check_stop(), Stopped);
    }
    EXPECT_EQ(current_run_hooks(), &outer);
  }
  EXPECT_EQ(current_run_hooks(), nullptr);
}

TEST(RunHooks, PoolWorkersSeeTheCallersHooks) {
  std::mutex mutex;
  std::vector<std::string> lines;
  RunHooks hooks;
  // Workers may call this at the same time, hence the lock. The text arrives as a view and is
  // copied into a string of its own.
  hooks.log = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    lines.emplace_back(text);
  };
  ScopedRunHooks scope(&hooks);
  ThreadPool pool(3);
  pool.run_indexed(6, [](std::size_t) { write_log("x"); });
  EXPECT_EQ(lines.size(), 6u);
  write_log("");  // an empty text is not passed on
  EXPECT_EQ(lines.size(), 6u);
}

TEST(RunHooks, AStopRequestEndsAPoolBatchWithoutStartingFurtherTasks) {
  std::atomic<bool> stop{false};
  RunHooks hooks;
  hooks.stop = &stop;
  ScopedRunHooks scope(&hooks);
  ThreadPool pool(2);
  std::atomic<int> started{0};
  // The tasks never call check_stop, so it is the pool that notices the flag and throws Stopped.
  // Tasks already running may still finish, so only an upper bound on the count is certain.
  EXPECT_THROW(pool.run_indexed(1000,
                                [&](std::size_t i) {
                                  ++started;
                                  if (i == 3) stop = true;
                                }),
               Stopped);
  EXPECT_LT(started.load(), 1000);
  // The pool is still usable once the flag is cleared.
  stop = false;
  started = 0;
  pool.run_indexed(10, [&](std::size_t) { ++started; });
  EXPECT_EQ(started.load(), 10);
}

TEST(RunStoppable, ReturnsTheWorksResultAndRethrowsItsFailure) {
  std::atomic<bool> stop{false};
  int polls = 0;
  int value = 0;
  // The poll would ask to stop only on its 1001st call, long after this short work is done.
  run_stoppable(stop, [&] { value = 7; }, [&] { return ++polls > 1000; }, milliseconds(1));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(stop.load());
  EXPECT_THROW(run_stoppable(stop, [] { throw std::runtime_error("bad"); }, [] { return false; },
                             milliseconds(1)),
               std::runtime_error);
}

TEST(RunStoppable, APollThatAsksToStopEndsTheWorkPromptly) {
  std::atomic<bool> stop{false};
  RunHooks hooks;
  hooks.stop = &stop;
  ScopedRunHooks scope(&hooks);
  std::atomic<bool> work_saw_stop{false};
  const auto start = std::chrono::steady_clock::now();
  auto work = [&] {
    // A long loop that checks regularly, on a pool as the phases do.
    ThreadPool pool(2);
    // 2^30 tasks of at least 50 microseconds on two threads would take over seven hours, so
    // returning within two seconds can only come from the stop.
    pool.run_indexed(1u << 30, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  };
  int polls = 0;
  EXPECT_THROW(run_stoppable(stop, work, [&] { return ++polls == 3; }, milliseconds(5)), Stopped);
  work_saw_stop = stop.load();
  EXPECT_TRUE(work_saw_stop.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(RunStoppable, AFailingPollStopsTheWorkAndIsRethrown) {
  std::atomic<bool> stop{false};
  RunHooks hooks;
  hooks.stop = &stop;
  ScopedRunHooks scope(&hooks);
  // The loop has no exit but the exception from check_stop.
  auto work = [] {
    while (true) {
      check_stop();
      std::this_thread::sleep_for(milliseconds(1));
    }
  };
  // The poll's own exception reaches the caller, not the Stopped that ends the work. The return
  // type is spelled out because a body that only throws would be deduced as void.
  EXPECT_THROW(run_stoppable(stop, work, []() -> bool { throw std::logic_error("poll"); },
                             milliseconds(2)),
               std::logic_error);
  EXPECT_TRUE(stop.load());
}

}  // namespace
}  // namespace lomvar
