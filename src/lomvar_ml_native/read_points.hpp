// _native.read_points(path): a point file read by the core's reader (SpaceND::by_file,
// quiet), returned as buffers.
//
// Result: (coordinates, labels, n, d): a bytearray of n·d float32 values, row-major, as
// the reader parsed them, and a bytearray of n int64 color labels (the reader's unsigned
// labels, at most kMaxColorLabel, so their bits read the same as int64).
//
// The file is opened once before the reader runs, so that the operating system's refusal
// reaches Python as its OSError subclass with errno and the path (FileNotFoundError,
// PermissionError, IsADirectoryError for a directory, which the C library would open);
// every failure of the reader itself (a malformed line, invalid UTF-8, an empty file, a
// label above kMaxColorLabel) is a `_native.ProblemError` with the reader's message.
// Opening and reading run with the interpreter lock released (run_released); nothing is
// written to the process's standard streams.
#pragma once

#include <Python.h>

namespace lomvar::ml {

PyObject* read_points(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
