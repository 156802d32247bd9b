// Running engine work with the interpreter lock released, stoppable by Ctrl-C.
//
// `run_released` runs `work` on a thread of its own (run_stoppable) with run hooks
// installed: a stop flag, a log receiver and a progress receiver. The calling thread gives
// up the interpreter lock for the whole run, so other Python threads keep running, and
// every `kPollInterval` it re-takes the lock to
//  - deliver the log texts and progress steps queued by the workers, in the order they
//    were queued, to the Python callables `log(text)` and `progress(step, steps, name)`;
//  - call PyErr_CheckSignals (which runs the Python signal handlers on the main thread).
// A pending exception of either (KeyboardInterrupt, an exception of a callable) sets the
// stop flag; the work then ends at its next check_stop, is joined, and the exception
// propagates as PythonError. After a normal end the remaining events are delivered before
// the work's own exception (if any) is rethrown.
//
// Invariants: the receivers only append to a mutex-protected queue (no Python from a
// worker); Python is only ever called on the calling thread with the lock held; no thread
// outlives the call; the calling thread holds the lock again whenever the call returns or
// throws.
#pragma once

#include <Python.h>

#include <chrono>
#include <functional>

namespace lomvar::ml {

inline constexpr std::chrono::milliseconds kPollInterval{20};

struct Callbacks {
  PyObject* log = nullptr;       // borrowed, nullptr for none: log texts are dropped
  PyObject* progress = nullptr;  // borrowed, nullptr for none
};

void run_released(const Callbacks& callbacks, const std::function<void()>& work);

}  // namespace lomvar::ml
