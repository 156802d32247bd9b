// Conversions between Python objects and the core's values.
//
// Every input converter either returns a complete C++ value or throws PythonError with
// the Python exception set; the core never sees a PyObject*. Converters that run Python
// code (`__index__`, `__float__`, iteration of a user sequence) read every item afresh
// through an owned reference, so a callback that changes the input cannot make them
// read freed or stale objects.
//
// Counts go through the index protocol and then to unsigned 64 bits, so a negative or
// too large value is the interpreter's own OverflowError. Coordinates are each
// converted to a double (the interpreter's float conversion) and rounded to single
// precision. `to_point_rows` and `to_counts` read objects that export a buffer of
// plain numbers directly (buffer_input.hpp) and every other object through the
// sequence protocol; both ways give bit-identical values and the same errors.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "problem/problem.hpp"
#include "python_interface/py_ref.hpp"
#include "space/space.hpp"

namespace lomvar {

// `__name__` of the object's type, for messages.
std::string type_name_of(PyObject* object);
// The UTF-8 text of a str object.
std::string text_of_str(PyObject* str);

std::uint64_t to_count(PyObject* object);
std::uint8_t to_u8(PyObject* object);
bool to_flag(PyObject* object);
std::string to_path(PyObject* object);
std::vector<RepInterval> to_rep_intervals(PyObject* object);
std::vector<std::uint64_t> to_counts(PyObject* object);
PointRows to_point_rows(PyObject* object);

// Calls `visit(item)` with every item of a sequence, in order.
template <class Visit>
void for_each_item(PyObject* sequence, Visit&& visit);

PyRef count_to_py(std::uint64_t value);
PyRef float_to_py(double value);
PyRef new_list(std::size_t length);
// Puts `item` at position i of a list made by new_list.
void set_list_item(const PyRef& list, std::size_t i, PyRef item);

// Raised for an object of the wrong kind: the text names its type.
[[noreturn]] void raise_not_a_sequence(PyObject* object);

template <class Visit>
void for_each_item(PyObject* sequence, Visit&& visit) {
  if (PySequence_Check(sequence) == 0) raise_not_a_sequence(sequence);
  PyRef iterator = own(PyObject_GetIter(sequence));
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred() != nullptr) throw_python_error();
      return;
    }
    visit(item.get());
  }
}

}  // namespace lomvar
