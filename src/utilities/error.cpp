/*
 * Turns failures into InternalError exceptions. The fail functions differ only in the text they
 * compose; each throws unconditionally, so the caller tests the condition first, and each passes
 * `where` on unchanged for report() to print.
 */
#include "utilities/error.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace lomvar {

InternalError::InternalError(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

std::string InternalError::report() const {
  // Positions are shown relative to the source tree, not to the folder it was built in.
  std::string_view file = where_.file_name();
  // The last "/src/" counts, so a build folder that itself lies below some src directory is cut as
  // well: /a/src/b/src/space/space.cpp becomes src/space/space.cpp. The + 1 drops only the leading
  // slash; a path without a match is printed whole.
  if (const std::size_t src = file.rfind("/src/"); src != std::string_view::npos) {
    file.remove_prefix(src + 1);
  }
  std::string text = message_;
  text += " (at ";
  text += file;
  text += ':';
  text += std::to_string(where_.line());
  text += ':';
  text += std::to_string(where_.column());
  text += ')';
  return text;
}

void fail(std::string message, std::source_location where) {
  throw InternalError(std::move(message), where);
}

void fail_with_cause(std::string_view message, std::string_view cause,
                     std::source_location where) {
  std::string text(message);
  text += ": ";
  text += cause;
  throw InternalError(std::move(text), where);
}

// Takes the code as an argument instead of reading errno, so a caller can also pass a constant
// such as EISDIR.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string equality_assertion_text(std::string_view left, std::string_view right,
                                    std::string_view message) {
  std::string text = "assertion failed: `(left == right)`\n  left: `";
  text += left;
  text += "`,\n right: `";
  text += right;
  text += "`: ";
  text += message;
  return text;
}

// Compares nothing itself: the two values only fill the text, so fail_eq(3, 2, m) reports left 3
// and right 2, followed by m.
void fail_eq(std::uint64_t left, std::uint64_t right, std::string_view message,
             std::source_location where) {
  throw InternalError(
      equality_assertion_text(std::to_string(left), std::to_string(right), message), where);
}

void fail_index(std::size_t len, std::size_t index, std::source_location where) {
  throw InternalError("index out of bounds: the len is " + std::to_string(len) +
                          " but the index is " + std::to_string(index),
                      where);
}

void fail_missing(std::string_view what, std::source_location where) {
  std::string text = "missing value: ";
  text += what;
  throw InternalError(std::move(text), where);
}

void fail_unordered(std::source_location where) {
  throw InternalError("two values could not be ordered (a distance is NaN)", where);
}

}  // namespace lomvar
