/*
 * Implements the Python type that carries one colored point set into native calls. Construction
 * parses the two arguments, converts them to C++ values, checks them and only then builds the
 * SpaceND, which the new instance owns until space_dealloc deletes it. The getters reach the
 * points through space_of, which checks the object's type first. The type itself is built from the
 * slot table on the first call of space_type.
 */
#include "lomvar_ml_native/space_object.hpp"

#include <array>
#include <memory>
#include <string>

#include "lomvar_ml_native/native_errors.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"

namespace lomvar::ml {
namespace {

// The order here fixes the indices: space_new reads the data from given[0] and the colors from
// given[1], and its parse_arguments<2> must match the number of entries.
constexpr std::array kSpaceParams{
    Param{"data", ParamKind::required},
    Param{"colors", ParamKind::required},
};
constexpr Signature kSpace{"Space()", kSpaceParams};

// The checks of SpaceND::by_ndpoints, made here so that they surface as ValueErrors.
void check_space_input(const PointRows& rows, const std::vector<std::uint64_t>& colors) {
  if (rows.count == 0) raise_problem("the data has no points");
  if (rows.ragged) {
    raise_problem("row " + std::to_string(rows.ragged->row) + " has " +
                  std::to_string(rows.ragged->length) + " coordinates, row 0 has " +
                  std::to_string(rows.dim));
  }
  if (colors.size() != rows.count) {
    raise_problem("the data has " + std::to_string(rows.count) + " points but " +
                  std::to_string(colors.size()) + " color labels");
  }
  for (const std::uint64_t color : colors) {
    if (color > kMaxColorLabel) {
      raise_problem("color label " + std::to_string(color) + " exceeds " +
                    std::to_string(kMaxColorLabel));
    }
  }
}

PyObject* space_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<2>(kSpace, args, kwargs);
    PointRows rows = convert_argument("data", given[0].get(), to_point_rows);
    std::vector<std::uint64_t> colors = convert_argument("colors", given[1].get(), to_counts);
    check_space_input(rows, colors);
    auto space =
        std::make_unique<SpaceND>(SpaceND::by_ndpoints(std::move(rows), std::move(colors)));
    // The unique_ptr keeps the points until the instance exists; release() comes last, so an
    // exception before it still frees them.
    const auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef self = own(alloc(type, 0));
    reinterpret_cast<SpaceObject*>(self.get())->space = space.release();
    return self;
  });
}

void space_dealloc(PyObject* self) noexcept {
  // The type is read before the instance is freed and released after it, because an instance of a
  // heap type holds a reference to its type.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<SpaceObject*>(self)->space;
  const auto free_instance = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_instance(self);
  Py_DECREF(type);
}

PyObject* get_n(PyObject* self, void*) noexcept {
  return native_guarded([&] { return count_to_py(space_of(self).size()); });
}
PyObject* get_d(PyObject* self, void*) noexcept {
  return native_guarded([&] { return count_to_py(space_of(self).dim); });
}
PyObject* get_colors(PyObject* self, void*) noexcept {
  return native_guarded([&] { return count_to_py(space_of(self).gamma); });
}

PyGetSetDef kProperties[] = {
    {"n", get_n, nullptr, "Number of points.", nullptr},
    {"d", get_d, nullptr, "Number of coordinates per point.", nullptr},
    {"colors", get_colors, nullptr, "Largest color label + 1.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(space_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(space_dealloc)},
    {Py_tp_getset, kProperties},
    {Py_tp_doc, const_cast<char*>(
                    "Space(data, colors)\n--\n\n"
                    "A colored point set in single precision (a copy of the inputs): data of "
                    "shape (n, d), colors of shape (n,) with labels 0..c-1.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
PyType_Spec kSpec = {
    .name = "lomvar_ml._native.Space",
    .basicsize = static_cast<int>(sizeof(SpaceObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = kSlots,
};

}  // namespace

PyObject* space_type() {
  static PyObject* type = nullptr;
  // A failed creation leaves the pointer null, so the next call tries again.
  if (type == nullptr) type = PyType_FromSpec(&kSpec);
  return type;
}

// The result refers to the points owned by the instance, so the caller must keep the object alive
// while using it.
const SpaceND& space_of(PyObject* object) {
  const int is_space = PyObject_IsInstance(object, space_type());
  // PyObject_IsInstance returns -1 on an error, which has to be handled before the result is read
  // as yes or no.
  check_status(is_space);
  if (is_space == 0) {
    raise_python(PyExc_TypeError, "expected a Space, got " + type_name_of(object));
  }
  return *reinterpret_cast<SpaceObject*>(object)->space;
}

}  // namespace lomvar::ml
