// What a caller may attach to one run of the engine: a stop request, a receiver for the
// progress log, and a receiver for progress steps.
//
// The hooks are installed for the calling thread by a `ScopedRunHooks` and reach every
// thread the run starts: a `ThreadPool` made while they are installed installs them in its
// workers, and `run_stoppable` installs them in the thread it runs the work on. Code deep
// in a phase therefore needs no extra parameter to honour a stop request: it calls
// `check_stop()` at its boundaries and every few thousand steps of its long loops.
//
// Invariants:
// - A stop request only ever ends a run early with `Stopped`; it never changes a result.
//   Each call that sees the flag set throws, so the run unwinds through the pool (which
//   hands out no further task once one has thrown) and every worker is joined.
// - Without installed hooks (the `lomvar` module's members, the command-line tool) nothing
//   changes: `check_stop()` never throws, `write_log` writes to standard output and
//   `report_progress` does nothing.
// - The receivers may be called from any thread of the run; they must be thread-safe and
//   must not throw (a throwing receiver ends the run like any other failure of a task).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>

namespace lomvar {

// The exception that ends a run whose stop flag was set. Not an InternalError: the run did
// not fail, its caller asked it to end.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "The run was stopped."; }
};

struct RunHooks {
  // Set (by any thread) to end the run early; read with relaxed loads.
  const std::atomic<bool>* stop = nullptr;
  // Receives every text of the progress log, whole lines as the log writes them; standard
  // output when empty.
  std::function<void(std::string_view text)> log;
  // Receives a step of the run as it starts: `step` of `steps` (0-based), and its name.
  std::function<void(std::size_t step, std::size_t steps, std::string_view name)> progress;
};

// The hooks of the run the calling thread works for, or null.
const RunHooks* current_run_hooks() noexcept;

// Installs `hooks` for the calling thread for its lifetime and restores what was installed
// before. `hooks` must outlive the scope.
class ScopedRunHooks {
 public:
  explicit ScopedRunHooks(const RunHooks* hooks) noexcept;
  ~ScopedRunHooks();
  ScopedRunHooks(const ScopedRunHooks&) = delete;
  ScopedRunHooks& operator=(const ScopedRunHooks&) = delete;

 private:
  const RunHooks* previous_;
};

// True when the run's stop flag is set.
bool stop_requested() noexcept;

// Throws Stopped when the run's stop flag is set. Cheap (a thread-local read and a relaxed
// load): call it at phase boundaries and every few thousand steps of a long loop.
inline void check_stop() {
  if (stop_requested()) throw Stopped();
}

// The log's output: the installed receiver, or the process's standard output.
void write_log(std::string_view text);

// Tells the installed progress receiver that step `step` of `steps` starts.
void report_progress(std::size_t step, std::size_t steps, std::string_view name);

// Runs `work` on a thread of its own, with the calling thread's hooks installed there, while
// the calling thread calls `poll` about every `interval`. When `poll` returns true, `stop`
// is set, the work thread is joined and Stopped is thrown. Otherwise the work's own
// exception, if any, is rethrown after the join. `stop` must be the flag the installed
// hooks read for `work` to notice the request. An exception from `poll` sets `stop`, joins
// and is rethrown. No thread outlives the call.
void run_stoppable(std::atomic<bool>& stop, const std::function<void()>& work,
                   const std::function<bool()>& poll, std::chrono::milliseconds interval);

}  // namespace lomvar
