// The message of the InternalError that `run` ends with, or "no error".
#pragma once

#include <functional>
#include <string>

#include "utilities/error.hpp"

namespace lomvar::testing_support {

inline std::string internal_error_message(const std::function<void()>& run) {
  try {
    run();
  } catch (const InternalError& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace lomvar::testing_support
