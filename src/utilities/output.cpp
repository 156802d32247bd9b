#include "utilities/output.hpp"

#include <cstdio>

namespace lomvar {

void write_stdout(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace lomvar
