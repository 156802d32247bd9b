// The kernels of the front end's lower bound on the optimal radius (lomvar_ml/_bounds.py):
// farthest-first selection and rows of distances, in the engine's single precision on the
// engine's space, spread over a pool of threads with the interpreter lock released. The
// bound turns these float32 values into safe float64 bounds itself; results are placed by
// index, so they do not depend on the thread count.
#pragma once

#include <Python.h>

namespace lomvar::ml {

// farthest_first(space, count, *, thread_count=0) -> bytearray of `count` uint64 point
// indices: the engine's farthest-first traversal from point 0, in the order chosen.
PyObject* farthest_first(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// distance_rows(space, points, *, thread_count=0) -> bytearray of len(points)·n float32:
// row i holds the distances from points[i] to every point, bit-identical to the engine's.
PyObject* distance_rows(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
