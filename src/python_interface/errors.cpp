#include "python_interface/errors.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "python_interface/messages.hpp"

namespace lomvar {
namespace {

// Classes are created once and deliberately never released: they must outlive every
// instance and every raised exception, up to the end of the process.
PyObject* cached_class(PyObject*& slot, const char* qualified_name, PyObject* base) {
  if (slot == nullptr) slot = PyErr_NewException(qualified_name, base, nullptr);
  return slot;
}

PyObject* user_error_type(UserError kind) {
  static PyObject* invalid_problem = nullptr;
  static PyObject* missing = nullptr;
  static PyObject* mismatch = nullptr;
  switch (kind) {
    case UserError::invalid_clustering_problem:
      return cached_class(invalid_problem, "m.InvalidClusteringProblemError", PyExc_Exception);
    case UserError::clustering_missing:
      return cached_class(missing, "m.ClusteringMissingError", PyExc_Exception);
    case UserError::dimension_mismatch:
      return cached_class(mismatch, "m.DimensionMismatchError", PyExc_Exception);
  }
  return nullptr;
}

// Standard error of the process itself (file descriptor 2), whole and unbuffered.
void write_stderr(std::string_view text) noexcept {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

void raise_python(PyObject* exception_type, std::string_view message) {
  // The exception's single argument is the plain message string.
  if (exception_type != nullptr) {
    PyRef text = own(PyUnicode_FromStringAndSize(message.data(),
                                                 static_cast<Py_ssize_t>(message.size())));
    PyErr_SetObject(exception_type, text.get());
  }
  throw_python_error();
}

void raise_user_error(UserError kind, std::string_view message) {
  raise_python(user_error_type(kind), message);
}

PyObject* internal_error_type() {
  static PyObject* internal = nullptr;
  return cached_class(internal, "lomvar.InternalError", PyExc_BaseException);
}

void set_internal_error(std::string_view report, std::string_view message) noexcept {
  try {
    write_stderr(messages::internal_error_report(report));
    raise_python(internal_error_type(), message);
  } catch (...) {
    // raise_python always ends in PythonError with an exception set (the internal
    // error, or the MemoryError of building it).
  }
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    if (PyErr_Occurred() == nullptr) {
      set_internal_error(messages::kNoPythonError, messages::kNoPythonError);
    }
  } catch (const InternalError& error) {
    std::string report;
    try {
      report = error.report();
    } catch (...) {
    }
    set_internal_error(report.empty() ? error.message() : report, error.message());
  } catch (const std::bad_alloc&) {
    set_internal_error(messages::kOutOfMemory, messages::kOutOfMemory);
  } catch (const std::exception& error) {
    set_internal_error(error.what(), error.what());
  } catch (...) {
    set_internal_error(messages::kUnknownFailure, messages::kUnknownFailure);
  }
}

}  // namespace lomvar
