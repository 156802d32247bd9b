/*
 * Translates the C++ exception in flight into a set Python exception and holds the two exception
 * classes used for that. The class pointers start null, so make_native_error_types has to succeed
 * before anything is raised through them. After that, raise_problem reports a refused input by
 * throwing, while the translator only sets an error and returns to its caller.
 */
#include "lomvar_ml_native/native_errors.hpp"

#include <exception>
#include <new>

#include "python_interface/errors.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar::ml {
namespace {

// Kept for the life of the process: raised exceptions may outlive the module object.
PyObject* problem_error = nullptr;
PyObject* internal_error = nullptr;

constexpr std::string_view kNoPythonError = "a failed call left no Python exception set";
constexpr std::string_view kUnknownFailure = "unknown C++ exception";

void set_internal(std::string_view message) noexcept {
  try {
    raise_python(internal_error, message);
  } catch (...) {
    // raise_python ends in PythonError with the exception (or a MemoryError) set.
  }
}

}  // namespace

PyObject* problem_error_type() { return problem_error; }
PyObject* internal_error_type() { return internal_error; }

// Each class is created only while its pointer is null, so a repeated call keeps the existing
// classes, and a call after a partial failure creates just the missing one.
void make_native_error_types() {
  if (problem_error == nullptr) {
    problem_error = PyErr_NewExceptionWithDoc(
        "lomvar_ml._native.ProblemError",
        "A statement the points cannot meet, with the check's message.", PyExc_ValueError,
        nullptr);
    if (problem_error == nullptr) throw_python_error();
  }
  if (internal_error == nullptr) {
    internal_error =
        PyErr_NewExceptionWithDoc("lomvar_ml._native.InternalError",
                                  "A failure inside the engine: a broken invariant, not a "
                                  "mistake in the input. Please report it with the message.",
                                  PyExc_RuntimeError, nullptr);
    if (internal_error == nullptr) throw_python_error();
  }
}

void raise_problem(std::string_view message) { raise_python(problem_error, message); }

// Call this only from inside a catch handler: the bare throw rethrows the active exception to sort
// it by type, and without one it would terminate the process.
void set_native_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    // Returning NULL to the interpreter with no exception set is itself an error, so a missing one
    // is replaced here.
    if (PyErr_Occurred() == nullptr) set_internal(kNoPythonError);
  } catch (const Stopped&) {
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const InternalError& error) {
    set_internal(error.message());
  } catch (const std::bad_alloc&) {
    // This handler has to precede the std::exception one, which would otherwise catch bad_alloc as
    // its base class.
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    set_internal(error.what());
  } catch (...) {
    set_internal(kUnknownFailure);
  }
}

}  // namespace lomvar::ml
