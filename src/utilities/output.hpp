// Writing to the process's own standard output (file descriptor 1), not to any
// interpreter-level stream. Every call writes its text whole and flushes, so the log
// is complete when the call that wrote it returns.
#pragma once

#include <string_view>

namespace lomvar {

void write_stdout(std::string_view text);

// The same, for output whose loss is a failure: the errno value of a failed write or
// flush, 0 when the text was delivered.
int write_stdout_checked(std::string_view text);

}  // namespace lomvar
