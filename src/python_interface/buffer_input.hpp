// The fast way in for array objects: reading numbers straight from an exported buffer.
//
// An object is read here only when it exports a buffer (asked with PyBUF_RECORDS_RO:
// strides and format, read-only accepted, no suboffsets) of native byte order whose
// items are single numbers: float32, float64 or a signed or unsigned integer of 1, 2,
// 4 or 8 bytes; with 2 dimensions for coordinate rows and 1 for counts. Strides may be
// anything (Fortran order, reversed or broadcast views). Everything else (other
// formats such as float16, bool or objects, other shapes, big-endian data, objects
// without a buffer) returns nullopt, and the caller reads the object through the
// sequence protocol. Float buffers are not read as counts either: the sequence path
// gives them their TypeError.
//
// The values are those of the sequence path bit for bit: every number goes to a double
// (an integer exactly as float() of it would, round to nearest) and then to a float; a
// negative count raises the interpreter's own OverflowError for it, at the first such
// item in order. The buffer is released on every path.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "space/space.hpp"

namespace lomvar {

std::optional<PointRows> point_rows_from_buffer(PyObject* object);
std::optional<std::vector<std::uint64_t>> counts_from_buffer(PyObject* object);

}  // namespace lomvar
