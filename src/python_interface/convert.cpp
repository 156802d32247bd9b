#include "python_interface/convert.hpp"

#include <limits>
#include <utility>

#include "python_interface/buffer_input.hpp"
#include "python_interface/errors.hpp"
#include "python_interface/messages.hpp"

namespace lomvar {
namespace {

// Room to reserve for `per_item` values per item of a sequence. Only a hint: a failing
// length is no error here (the iteration that follows reports what is wrong with the
// object), and a user's __len__ may claim anything, so the room is capped.
std::size_t room_for(PyObject* sequence, std::size_t per_item = 1) {
  constexpr std::size_t kMaxRoom = std::size_t{1} << 24;
  if (PySequence_Check(sequence) == 0) return 0;
  const Py_ssize_t n = PySequence_Size(sequence);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  const auto items = static_cast<std::size_t>(n);
  if (per_item == 0) return 0;
  return items > kMaxRoom / per_item ? kMaxRoom : items * per_item;
}

float to_coordinate(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw_python_error();
  return static_cast<float>(value);
}

}  // namespace

std::string type_name_of(PyObject* object) {
  PyRef name = own(PyType_GetName(Py_TYPE(object)));
  return text_of_str(name.get());
}

std::string text_of_str(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

void raise_not_a_sequence(PyObject* object) {
  raise_python(PyExc_TypeError, messages::not_a_sequence(type_name_of(object)));
}

std::uint64_t to_count(PyObject* object) {
  PyRef index = own(PyNumber_Index(object));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    throw_python_error();
  }
  return value;
}

std::uint8_t to_u8(PyObject* object) {
  PyRef index = own(PyNumber_Index(object));
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred() != nullptr) throw_python_error();
  if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
    raise_python(PyExc_OverflowError, messages::kOutOfRangeIntegral);
  }
  return static_cast<std::uint8_t>(value);
}

bool to_flag(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  raise_python(PyExc_TypeError, messages::not_a_boolean(type_name_of(object)));
}

std::string to_path(PyObject* object) {
  if (PyUnicode_Check(object) == 0) {
    raise_python(PyExc_TypeError, messages::not_a_string(type_name_of(object)));
  }
  std::string path = text_of_str(object);
  // The operating system would read the path only up to the first NUL: another file.
  if (path.find('\0') != std::string::npos) raise_python(PyExc_ValueError, messages::kNulInPath);
  return path;
}

std::vector<RepInterval> to_rep_intervals(PyObject* object) {
  std::vector<RepInterval> intervals;
  intervals.reserve(room_for(object));
  for_each_item(object, [&](PyObject* item) {
    if (PyTuple_Check(item) == 0) {
      raise_python(PyExc_TypeError, messages::not_a_tuple(type_name_of(item)));
    }
    const Py_ssize_t length = PyTuple_Size(item);
    if (length != 2) {
      raise_python(PyExc_TypeError,
                   messages::wrong_tuple_length(static_cast<std::uint64_t>(length)));
    }
    // A tuple cannot change, so its items stay valid while __index__ runs.
    RepInterval interval;
    interval.lower = to_count(PyTuple_GetItem(item, 0));
    interval.upper = to_count(PyTuple_GetItem(item, 1));
    intervals.push_back(interval);
  });
  return intervals;
}

std::vector<std::uint64_t> to_counts(PyObject* object) {
  if (auto counts = counts_from_buffer(object)) return std::move(*counts);
  std::vector<std::uint64_t> counts;
  counts.reserve(room_for(object));
  for_each_item(object, [&](PyObject* item) { counts.push_back(to_count(item)); });
  return counts;
}

PointRows to_point_rows(PyObject* object) {
  if (auto rows = point_rows_from_buffer(object)) return std::move(*rows);
  PointRows rows;
  for_each_item(object, [&](PyObject* row) {
    // Every row is converted, also after a ragged one: a non-number anywhere is a
    // conversion error, reported before the space checks the shape.
    const std::size_t start = rows.values.size();
    std::uint64_t length = 0;
    for_each_item(row, [&](PyObject* item) {
      rows.values.push_back(to_coordinate(item));
      ++length;
    });
    if (rows.count == 0) {
      rows.dim = length;
      rows.values.reserve(room_for(object, length));
    } else if (length != rows.dim) {
      rows.values.resize(start);
      if (!rows.ragged) rows.ragged = RaggedRow{rows.count, length};
    }
    ++rows.count;
  });
  return rows;
}

PyRef count_to_py(std::uint64_t value) { return own(PyLong_FromUnsignedLongLong(value)); }

PyRef float_to_py(double value) { return own(PyFloat_FromDouble(value)); }

PyRef new_list(std::size_t length) {
  return own(PyList_New(static_cast<Py_ssize_t>(length)));
}

void set_list_item(const PyRef& list, std::size_t i, PyRef item) {
  check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()));
}

}  // namespace lomvar
