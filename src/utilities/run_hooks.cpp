/*
 * Keeps one hooks pointer per thread and sends stop checks, log text and progress steps through
 * it. ScopedRunHooks saves the pointer it replaces, so nested scopes unwind in order.
 * run_stoppable carries the caller's pointer into a new thread and polls from the calling thread
 * until the work ends or a stop is asked for.
 */
#include "utilities/run_hooks.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "utilities/error.hpp"
#include "utilities/output.hpp"

namespace lomvar {
namespace {

thread_local const RunHooks* installed = nullptr;

}  // namespace

const RunHooks* current_run_hooks() noexcept { return installed; }

ScopedRunHooks::ScopedRunHooks(const RunHooks* hooks) noexcept : previous_(installed) {
  installed = hooks;
}

ScopedRunHooks::~ScopedRunHooks() { installed = previous_; }

bool stop_requested() noexcept {
  const RunHooks* hooks = installed;
  return hooks != nullptr && hooks->stop != nullptr && hooks->stop->load(std::memory_order_relaxed);
}

void write_log(std::string_view text) {
  const RunHooks* hooks = installed;
  if (hooks != nullptr && hooks->log) {
    // An empty text is dropped here, and the return keeps text meant for a receiver off standard
    // output.
    if (!text.empty()) hooks->log(text);
    return;
  }
  write_stdout(text);
}

void report_progress(std::size_t step, std::size_t steps, std::string_view name) {
  const RunHooks* hooks = installed;
  if (hooks != nullptr && hooks->progress) hooks->progress(step, steps, name);
}

void run_stoppable(std::atomic<bool>& stop, const std::function<void()>& work,
                   const std::function<bool()>& poll, std::chrono::milliseconds interval) {
  const RunHooks* hooks = installed;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;
  std::thread worker;
  try {
    worker = std::thread([&] {
      ScopedRunHooks scope(hooks);
      try {
        work();
      } catch (...) {
        // Needs no lock: the caller reads it only after the join.
        error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      done = true;
      finished.notify_one();
    });
  } catch (const std::exception& e) {
    fail_with_cause("Could not create the thread pool", e.what());
  }

  auto end = [&] {
    stop.store(true, std::memory_order_relaxed);
    worker.join();
  };
  bool stopped = false;
  try {
    std::unique_lock lock(mutex);
    // A timeout with done still false leads to a poll. The lock is dropped around poll so that the
    // worker can report its end meanwhile.
    while (!finished.wait_for(lock, interval, [&] { return done; })) {
      lock.unlock();
      stopped = poll();
      lock.lock();
      if (stopped) break;
    }
  } catch (...) {
    end();
    throw;
  }
  if (stopped) {
    end();
    throw Stopped();
  }
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace lomvar
