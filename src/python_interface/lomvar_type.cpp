// The Lomvar type: its construction, its release and the tables binding the members.
//
// The type is a heap type made from a PyType_Spec once per process. It cannot be
// subclassed, its instances have no __dict__ and no weak references, and it takes no
// part in cyclic garbage collection: an instance holds no Python objects, only its
// Model.
#include "python_interface/lomvar_type.hpp"

#include <memory>

#include "python_interface/docstrings.hpp"
#include "python_interface/members.hpp"

namespace lomvar {
namespace {

// The constructor validates the statement before the instance exists, so a failure
// creates nothing.
PyObject* lomvar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded<PyObject*>(nullptr, [&] {
    auto model = std::make_unique<Model>();
    model->problem = constructor_problem(args, kwargs);
    const auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) throw_python_error();
    LomvarObject* object = as_lomvar(self);
    object->model = model.release();
    object->borrows = 0;
    return self;
  });
}

void lomvar_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  delete as_lomvar(self)->model;
  const auto free_instance = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_instance(self);
  // An instance of a heap type holds a reference to its type.
  Py_DECREF(type);
}

template <class Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kCallFlags = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"set_problem_parameters", as_method(method_entry<set_problem_parameters, Access::exclusive>),
     kCallFlags, docstrings::kEmpty},
    {"insert", as_method(method_entry<insert, Access::exclusive>), kCallFlags,
     docstrings::kInsertDoc},
    {"fit", as_method(method_entry<fit, Access::exclusive>), kCallFlags, docstrings::kFitDoc},
    {"compute_clustering", as_method(method_entry<compute_clustering, Access::exclusive>),
     kCallFlags, docstrings::kComputeClusteringDoc},
    {"save_clustering_to_file", as_method(method_entry<save_clustering_to_file, Access::shared>),
     kCallFlags, docstrings::kSaveClusteringToFileDoc},
    {"load_space_from_file", as_method(method_entry<load_space_from_file, Access::exclusive>),
     kCallFlags, docstrings::kLoadSpaceFromFileDoc},
    {"plot2d", as_method(method_entry<plot2d, Access::shared>), kCallFlags,
     docstrings::kPlot2dDoc},
    {"private_assignment_by_centers",
     as_method(method_entry<private_assignment_by_centers, Access::exclusive>), kCallFlags,
     docstrings::kPrivateAssignmentByCentersDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProperties[] = {
    {"k", getter_entry<get_k>, setter_entry<set_k>, docstrings::kEmpty, nullptr},
    {"privacy_bound", getter_entry<get_privacy_bound>, setter_entry<set_privacy_bound>,
     docstrings::kEmpty, nullptr},
    {"rep_intervals", getter_entry<get_rep_intervals>, setter_entry<set_rep_intervals>,
     docstrings::kEmpty, nullptr},
    {"data", getter_entry<get_data>, nullptr, docstrings::kEmpty, nullptr},
    {"colors", getter_entry<get_colors>, nullptr, docstrings::kEmpty, nullptr},
    {"centers", getter_entry<get_centers>, nullptr, docstrings::kCentersDoc, nullptr},
    {"cluster_labels", getter_entry<get_cluster_labels>, nullptr, docstrings::kClusterLabelsDoc,
     nullptr},
    {"assignment", getter_entry<get_assignment>, nullptr, docstrings::kAssignmentDoc, nullptr},
    {"number_of_centers", getter_entry<get_number_of_centers>, nullptr,
     docstrings::kNumberOfCentersDoc, nullptr},
    {"radius", getter_entry<get_radius>, nullptr, docstrings::kRadiusDoc, nullptr},
    {"running_time", getter_entry<get_running_time>, nullptr, docstrings::kRunningTimeDoc,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(lomvar_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lomvar_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProperties},
    {0, nullptr},
};

PyType_Spec kSpec = {
    .name = "builtins.Lomvar",
    .basicsize = static_cast<int>(sizeof(LomvarObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = kSlots,
};

}  // namespace

PyObject* lomvar_type() {
  // Made once and kept for the life of the process, like the exception classes.
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&kSpec);
  return type;
}

}  // namespace lomvar
