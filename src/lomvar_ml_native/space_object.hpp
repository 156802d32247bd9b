// The type `_native.Space`: one colored space, built once from the front end's arrays and
// shared by every call on it.
//
// An instance owns its SpaceND and never changes it, so calls may read it with the
// interpreter lock released, from several Python threads at once. The instance holds no
// Python objects (no part in garbage collection).
#pragma once

#include <Python.h>

#include "space/space.hpp"

namespace lomvar::ml {

struct SpaceObject {
  PyObject_HEAD
  SpaceND* space;  // owned, never null for a constructed instance
};

// The type, made once per process (NULL with an exception set on failure).
PyObject* space_type();

// The space of `object`, or a TypeError naming the argument when it is not a Space.
const SpaceND& space_of(PyObject* object);

}  // namespace lomvar::ml
