// The state of one Lomvar instance and the wrappers through which the interpreter
// reaches its members.
//
// A model always holds a problem statement; the space, the last clustering and its
// running time come and go as the members say. `clustering` and `running_time` are set
// and cleared together, and a clustering is only ever kept together with the space it
// was computed on (every member that replaces the space clears the result).
//
// Borrowing: any number of shared borrows or one exclusive borrow at a time. Members
// run holding the interpreter lock, so a conflict arises only when Python code run by
// a member (an `__index__`, `__float__` or iteration of the caller's objects, the plot
// script) calls back into the same instance; the flag needs no atomics. Every wrapper
// takes the borrow before it converts arguments and gives it back on every path.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "clustering/clustering.hpp"
#include "problem/problem.hpp"
#include "python_interface/errors.hpp"
#include "python_interface/py_ref.hpp"
#include "space/space.hpp"

namespace lomvar {

struct Model {
  ClusteringProblem problem;
  std::optional<SpaceND> space;
  std::optional<Clustering> clustering;
  std::optional<double> running_time;  // present exactly when `clustering` is

  void clear_result() {
    clustering.reset();
    running_time.reset();
  }
  void replace_space(SpaceND new_space) {
    space = std::move(new_space);
    clear_result();
  }
  void store_result(Clustering result, double seconds) {
    clustering = std::move(result);
    running_time = seconds;
  }

  // The space, or the internal error "No space defined yet. ...".
  const SpaceND& require_space() const;
  // The clustering, or ClusteringMissingError.
  const Clustering& require_clustering() const;
};

// The instance layout. `borrows` is the number of shared borrows, or -1 while an
// exclusive borrow is held.
struct LomvarObject {
  PyObject_HEAD
  Model* model;
  std::int64_t borrows;
};

enum class Access { shared, exclusive };

class BorrowGuard {
 public:
  // Throws PythonError (RuntimeError) on a conflicting borrow.
  BorrowGuard(LomvarObject* object, Access access);
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard();

 private:
  LomvarObject* object_;
};

inline LomvarObject* as_lomvar(PyObject* self) { return reinterpret_cast<LomvarObject*>(self); }

// Entry points for the method and get/set tables. `Body` receives the model (const for
// shared access) and returns the member's result as an owned reference.
template <auto Body, Access access>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded<PyObject*>(nullptr, [&] {
    LomvarObject* object = as_lomvar(self);
    const BorrowGuard borrow(object, access);
    if constexpr (access == Access::shared) {
      return Body(static_cast<const Model&>(*object->model), args, kwargs).release();
    } else {
      return Body(*object->model, args, kwargs).release();
    }
  });
}

template <auto Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return guarded<PyObject*>(nullptr, [&] {
    LomvarObject* object = as_lomvar(self);
    const BorrowGuard borrow(object, Access::shared);
    return Body(static_cast<const Model&>(*object->model)).release();
  });
}

// Deleting the attribute (value NULL) is refused before any borrow is taken.
[[noreturn]] void refuse_deletion();

template <auto Body>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
  return guarded<int>(-1, [&] {
    if (value == nullptr) refuse_deletion();
    LomvarObject* object = as_lomvar(self);
    const BorrowGuard borrow(object, Access::exclusive);
    Body(*object->model, value);
    return 0;
  });
}

// The None result of a method.
inline PyRef none() { return PyRef::borrow(Py_None); }

}  // namespace lomvar
