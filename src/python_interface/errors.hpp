// How failures leave the module.
//
// Inside a member, a Python exception travels as a PythonError (the exception is set,
// the C++ stack unwinds); core failures travel as lomvar::InternalError. The one
// wrapper `guarded` sits at every entry point the interpreter calls and turns each kind
// into a set Python exception and a NULL (or -1) result, so no C++ exception ever
// crosses into the interpreter:
//  - PythonError: left as set;
//  - InternalError, std::bad_alloc, any other std::exception: a report goes to the
//    process's standard error, then "lomvar.InternalError" (a BaseException, so that
//    `except Exception` does not swallow a broken invariant) is raised with the message.
//
// The three user-error classes and the internal-error class are created on first use
// and kept for the life of the process; none is bound in the module.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string_view>

#include "python_interface/py_ref.hpp"
#include "utilities/error.hpp"

namespace lomvar {

enum class UserError { invalid_clustering_problem, clustering_missing, dimension_mismatch };

// Sets the exception and throws PythonError.
[[noreturn]] void raise_user_error(UserError kind, std::string_view message);
[[noreturn]] void raise_python(PyObject* exception_type, std::string_view message);

// The class of internal errors as Python sees it (created on first use).
PyObject* internal_error_type();

// The wrapper's handlers, also used where a failure must be reported on the spot.
void set_internal_error(std::string_view report, std::string_view message) noexcept;
void set_error_from_current_exception() noexcept;

// Runs `body` and maps every failure as described above; returns `failure` then.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

}  // namespace lomvar
