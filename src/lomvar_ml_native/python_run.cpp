#include "lomvar_ml_native/python_run.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "python_interface/py_ref.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar::ml {
namespace {

// A log text (is_log) or a progress step, as a worker reported it.
struct Event {
  bool is_log = true;
  std::string text;  // the log text or the step's name
  std::size_t step = 0;
  std::size_t steps = 0;
};

class EventQueue {
 public:
  void push(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

PyRef text_to_py(const std::string& text) {
  // The engine's texts are UTF-8; a broken byte must not turn a log line into a failure.
  return own(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Calls the callables for the queued events; false when a Python exception is set.
// Holds the interpreter lock.
bool deliver(EventQueue& queue, const Callbacks& callbacks) noexcept {
  try {
    for (const Event& event : queue.take()) {
      PyObject* callable = event.is_log ? callbacks.log : callbacks.progress;
      if (callable == nullptr) continue;
      PyRef text = text_to_py(event.text);
      if (event.is_log) {
        own(PyObject_CallFunctionObjArgs(callable, text.get(), nullptr));
      } else {
        PyRef step = own(PyLong_FromSize_t(event.step));
        PyRef steps = own(PyLong_FromSize_t(event.steps));
        own(PyObject_CallFunctionObjArgs(callable, step.get(), steps.get(), text.get(), nullptr));
      }
    }
    return true;
  } catch (const PythonError&) {
    return false;
  } catch (...) {
    PyErr_NoMemory();
    return false;
  }
}

}  // namespace

void run_released(const Callbacks& callbacks, const std::function<void()>& work) {
  EventQueue queue;
  std::atomic<bool> stop{false};
  RunHooks hooks;
  hooks.stop = &stop;
  // Always installed, so that no engine text reaches the process's standard output.
  hooks.log = [&queue, wanted = callbacks.log != nullptr](std::string_view text) {
    if (wanted) queue.push(Event{true, std::string(text), 0, 0});
  };
  if (callbacks.progress != nullptr) {
    hooks.progress = [&queue](std::size_t step, std::size_t steps, std::string_view name) {
      queue.push(Event{false, std::string(name), step, steps});
    };
  }
  const ScopedRunHooks scope(&hooks);

  bool python_failed = false;
  PyThreadState* state = PyEval_SaveThread();
  const std::function<bool()> poll = [&] {
    PyEval_RestoreThread(state);
    python_failed = !deliver(queue, callbacks) || PyErr_CheckSignals() != 0;
    state = PyEval_SaveThread();
    return python_failed;
  };
  std::exception_ptr failure;
  try {
    run_stoppable(stop, work, poll, kPollInterval);
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (python_failed) throw_python_error();
  if (!deliver(queue, callbacks)) throw_python_error();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lomvar::ml
