/*
 * Checks the texts an InternalError carries: message() is the bare failure text, while report()
 * adds the source position of the throw.
 */
#include "utilities/error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lomvar {
namespace {

TEST(InternalError, EqualityAssertionForm) {
  try {
    fail_eq(3, 2, "The counts differ");
    // Reached only if fail_eq returns, so a missing throw cannot pass unnoticed.
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(),
              "assertion failed: `(left == right)`\n  left: `3`,\n right: `2`: The counts differ");
  }
}

TEST(InternalError, ReportNamesTheSourcePositionInsideTheTree) {
  try {
    fail("broken");
    FAIL();
  } catch (const InternalError& e) {
    // Thrown from this file: the report shows its position from the tests' own tree.
    EXPECT_EQ(e.report().rfind("broken (at ", 0), 0u) << e.report();
    // The position is that of the fail call above, not of the helper's own source.
    EXPECT_NE(e.report().find("error_test.cpp:"), std::string::npos) << e.report();
  }
  const InternalError from_core("x", std::source_location::current());
  EXPECT_EQ(from_core.message(), "x");
}

TEST(InternalError, CheckedAtNamesLengthAndIndex) {
  std::vector<int> v{1, 2};
  EXPECT_EQ(checked_at(v, 1), 2);
  try {
    // Index 2 equals the length, the first value out of range.
    checked_at(v, 2);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "index out of bounds: the len is 2 but the index is 2");
  }
}

}  // namespace
}  // namespace lomvar
