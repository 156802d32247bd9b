// A pool of worker threads that lives for one call.
//
// The pool starts `thread_count` threads, but at most kWorkersPerCpu (4) per CPU the
// process may run on: more would only add switching (2,000 threads on a few CPUs ran two
// orders of magnitude slower than 2) and could exhaust the process ids of a shared
// machine. Results never depend on the number of workers, so the cap changes no result
// and a call asking for more keeps working. It joins them all in its destructor, so no
// thread outlives the call that made it. Work is given as indexed batches:
// `run_indexed(count, task)` runs task(0) .. task(count-1), the workers taking indices in
// ascending order from a shared counter, and returns once every started task has ended.
// Callers write each result into slot i of a list they own, so results are placed by
// index and a run gives the same result with any number of threads.
//
// The run hooks installed on the thread that makes the pool (see run_hooks.hpp) are
// installed in every worker, and no task starts once the run's stop flag is set: a stop
// request ends the batch with Stopped like a task that threw.
//
// A task that throws stops the batch from handing out further indices; the first
// exception is rethrown on the caller's thread after the batch has ended. No exception
// ever crosses a thread boundary uncaught.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "utilities/run_hooks.hpp"

namespace lomvar {

// The most workers a pool starts per available CPU.
inline constexpr std::size_t kWorkersPerCpu = 4;

// kWorkersPerCpu times the CPUs available to the process.
std::size_t worker_cap();

class ThreadPool {
 public:
  // Fails with an InternalError when thread_count is 0 or the system refuses a thread.
  explicit ThreadPool(std::size_t thread_count);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The workers really started: min(thread_count, worker_cap()).
  std::size_t size() const { return workers_.size(); }

  // Blocking; not reentrant (a task must not call run_indexed on its own pool).
  void run_indexed(std::size_t task_count, const std::function<void(std::size_t)>& task);

 private:
  void work();
  void stop_and_join();

  const RunHooks* hooks_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Guarded by mutex_: the batch being run and how many workers are still inside it.
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t task_count_ = 0;
  std::size_t generation_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::exception_ptr error_;
  // Next index to hand out; only meaningful while a batch runs.
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
};

// One batch on a pool made for it.
void run_indexed(std::size_t thread_count, std::size_t task_count,
                 const std::function<void(std::size_t)>& task);

}  // namespace lomvar
