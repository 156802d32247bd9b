/*
 * Runs indexed batches on a fixed set of worker threads. run_indexed publishes a batch under the
 * mutex and raises the generation; the workers wake, draw indices from the atomic counter, and the
 * last one to finish signals the caller. The first exception of a batch is kept for the caller's
 * thread.
 */
#include "utilities/thread_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/system.hpp"

namespace lomvar {

std::size_t worker_cap() { return kWorkersPerCpu * available_cpus(); }

ThreadPool::ThreadPool(std::size_t thread_count) : hooks_(current_run_hooks()) {
  if (thread_count == 0) fail("A thread pool needs at least one thread.");
  const std::size_t workers = std::min(thread_count, worker_cap());
  try {
    workers_.reserve(workers);
    for (std::size_t t = 0; t < workers; ++t) {
      workers_.emplace_back([this] {
        ScopedRunHooks scope(hooks_);
        work();
      });
    }
  } catch (const std::exception& e) {
    // The system refused a thread: no worker of a half-built pool is left running.
    stop_and_join();
    fail_with_cause("Could not create the thread pool", e.what());
  }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void ThreadPool::run_indexed(std::size_t task_count,
                             const std::function<void(std::size_t)>& task) {
  if (task_count == 0) return;
  std::unique_lock lock(mutex_);
  task_ = &task;
  task_count_ = task_count;
  next_.store(0, std::memory_order_relaxed);
  failed_.store(false, std::memory_order_relaxed);
  error_ = nullptr;
  // Counts workers, not tasks: with 8 workers and 3 tasks all 8 must check out, so none can still
  // use `task` after the return.
  busy_ = workers_.size();
  ++generation_;
  wake_.notify_all();
  done_.wait(lock, [this] { return busy_ == 0; });
  task_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  // A stop request that arrived after the last task was handed out still ends the call.
  check_stop();
}

void ThreadPool::work() {
  // Matches the initial generation, so a new worker sleeps until the first batch. One that starts
  // late still sees 1 against 0 and joins in.
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const auto* task = task_;
    const std::size_t count = task_count_;
    lock.unlock();
    for (;;) {
      if (failed_.load(std::memory_order_relaxed)) break;
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) break;
      try {
        check_stop();
        (*task)(i);
      } catch (...) {
        // Stops only the handing out of indices; tasks already running go on to their end.
        failed_.store(true, std::memory_order_relaxed);
        std::lock_guard guard(mutex_);
        if (!error_) error_ = std::current_exception();
      }
    }
    lock.lock();
    if (--busy_ == 0) done_.notify_one();
  }
}

void run_indexed(std::size_t thread_count, std::size_t task_count,
                 const std::function<void(std::size_t)>& task) {
  ThreadPool pool(thread_count);
  pool.run_indexed(task_count, task);
}

}  // namespace lomvar
