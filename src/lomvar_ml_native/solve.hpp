// The functions of lomvar_ml._native: the problem check, the solve and the private
// assignment for given centers. Each converts every argument to C++ values first, checks
// the statement (a failed check raises ProblemError with the check's message), then runs
// the engine through run_released (interpreter lock released, Ctrl-C honoured) and turns
// the result into bytearrays of 64-bit integers and floats.
#pragma once

#include <Python.h>

namespace lomvar::ml {

PyObject* check_problem(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* solve(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* private_assignment(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
