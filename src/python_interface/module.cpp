// Module initialisation (placeholder until the model class lands).
#include <Python.h>

namespace {

PyModuleDef lomvar_module = {
    PyModuleDef_HEAD_INIT, "lomvar", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_lomvar() { return PyModule_Create(&lomvar_module); }
