// Owned references to Python objects.
//
// A PyRef holds at most one strong reference and gives it back exactly once: when it
// is destroyed, or when `release` hands it to a function that steals references.
// Moving transfers the reference; copying is not possible. All code of the module
// keeps its owned references here; only the type's dealloc touches counts by hand.
//
// Every function of the C API that returns a new reference or NULL goes through
// `own`, which turns NULL into a PythonError (the Python exception stays set and the
// member boundary returns NULL to the interpreter).
#pragma once

#include <Python.h>

#include <utility>

namespace lomvar {

// Thrown when a Python exception is set and the current member must end. Only the
// member wrapper catches it, after which the interpreter sees the set exception.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

class PyRef {
 public:
  PyRef() noexcept = default;

  // Takes over a new reference (may be NULL).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }

  // Adds a reference to a borrowed object (may be NULL).
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Gives up ownership, for functions that steal a reference or for returning to the
  // interpreter.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new reference from the C API; NULL means a Python exception is set.
inline PyRef own(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return PyRef::steal(object);
}

// A C API status: -1 (or any negative value) means a Python exception is set.
inline void check_status(int status) {
  if (status < 0) throw_python_error();
}

}  // namespace lomvar
