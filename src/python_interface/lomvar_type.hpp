// The Lomvar type object.
#pragma once

#include <Python.h>

namespace lomvar {

// The type, created on the first call and kept for the life of the process (borrowed);
// NULL with a Python exception set when it cannot be created.
PyObject* lomvar_type();

}  // namespace lomvar
