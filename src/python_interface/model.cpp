/*
 * Turns an absent space or clustering into an error at the point of use, and tracks borrows in a
 * signed counter on the Python object.
 */
#include "python_interface/model.hpp"

#include <string>

#include "python_interface/messages.hpp"
#include "utilities/error.hpp"

namespace lomvar {

const SpaceND& Model::require_space() const {
  if (!space) fail(std::string(messages::kNoSpace));
  return *space;
}

const Clustering& Model::require_clustering() const {
  if (!clustering) raise_user_error(UserError::clustering_missing, messages::kNoClustering);
  return *clustering;
}

// Each check throws before the counter changes; no destructor runs then, so a refused borrow
// leaves the count intact.
BorrowGuard::BorrowGuard(LomvarObject* object, Access access) : object_(object) {
  if (access == Access::shared) {
    if (object->borrows < 0) raise_python(PyExc_RuntimeError, messages::kAlreadyMutablyBorrowed);
    ++object->borrows;
  } else {
    if (object->borrows != 0) raise_python(PyExc_RuntimeError, messages::kAlreadyBorrowed);
    object->borrows = -1;
  }
}

BorrowGuard::~BorrowGuard() {
  // The sign alone tells which kind ends: 2 drops to 1, -1 becomes 0.
  if (object_->borrows < 0) {
    object_->borrows = 0;
  } else {
    --object_->borrows;
  }
}

void refuse_deletion() { raise_python(PyExc_AttributeError, messages::kCannotDelete); }

}  // namespace lomvar
