// How failures leave lomvar_ml._native.
//
// The module's entry points run their body under `native_guarded`, which turns every C++
// failure into a set Python exception and a NULL result, so no C++ exception reaches the
// interpreter and nothing is written to the process's standard streams:
//  - PythonError: the exception already set stays (a KeyboardInterrupt from a poll, a
//    TypeError of a conversion, an exception of a log or progress callable);
//  - Stopped without a Python exception set: KeyboardInterrupt (a stop is only ever
//    requested for a pending signal or a failed callable, which set their own exception);
//  - InternalError and any other std::exception: `_native.InternalError` (a RuntimeError)
//    with the message; std::bad_alloc: MemoryError.
// User errors are raised on purpose, before the engine runs, as `_native.ProblemError`
// (a ValueError) carrying the check's message; the front end maps it onto its own classes.
#pragma once

#include <Python.h>

#include <string_view>

#include "python_interface/py_ref.hpp"

namespace lomvar::ml {

// The module's exception classes, made once per process by `make_native_error_types`.
PyObject* problem_error_type();
PyObject* internal_error_type();
void make_native_error_types();

// Sets `_native.ProblemError(message)` and throws PythonError.
[[noreturn]] void raise_problem(std::string_view message);

void set_native_error_from_current_exception() noexcept;

template <class Body>
PyObject* native_guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_native_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace lomvar::ml
