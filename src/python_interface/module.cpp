// The module `lomvar`: single-phase initialisation that binds the class Lomvar and
// lists it in __all__. Nothing else is registered; the exception classes are made on
// first use and are not module attributes.
#include <Python.h>

#include "python_interface/errors.hpp"
#include "python_interface/lomvar_type.hpp"
#include "python_interface/py_ref.hpp"

namespace lomvar {
namespace {

PyModuleDef lomvar_module = {
    PyModuleDef_HEAD_INIT, "lomvar", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void register_class(PyObject* module) {
  PyObject* type = lomvar_type();
  if (type == nullptr) throw_python_error();
  PyObject* namespace_dict = PyModule_GetDict(module);  // borrowed
  if (namespace_dict == nullptr) throw_python_error();
  PyRef all_key = own(PyUnicode_FromString("__all__"));
  PyRef all = PyRef::borrow(PyDict_GetItemWithError(namespace_dict, all_key.get()));
  if (!all) {
    if (PyErr_Occurred() != nullptr) throw_python_error();
    all = own(PyList_New(0));
    check_status(PyDict_SetItem(namespace_dict, all_key.get(), all.get()));
  }
  PyRef name = own(PyUnicode_FromString("Lomvar"));
  check_status(PyList_Append(all.get(), name.get()));
  check_status(PyModule_AddObjectRef(module, "Lomvar", type));
}

}  // namespace
}  // namespace lomvar

PyMODINIT_FUNC PyInit_lomvar() {
  return lomvar::guarded<PyObject*>(nullptr, [] {
    lomvar::PyRef module = lomvar::own(PyModule_Create(&lomvar::lomvar_module));
    lomvar::register_class(module.get());
    return module.release();
  });
}
