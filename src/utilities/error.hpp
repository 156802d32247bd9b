// One exception type for every unrecoverable failure below the Python layer.
//
// An InternalError carries the message shown to the user and the source position
// where the failure was detected. It ends the whole current call: nothing in the
// core catches it, the member boundary of the Python module (or the command-line
// tool) reports it. Worker threads never let it escape; the pool rethrows it on
// the caller's thread after all workers have joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace lomvar {

class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message,
                         std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

  // "message (at file:line:column)", the form of the report on standard error.
  std::string report() const;

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// "{message}: {cause}", the form for failures that wrap a system or parse error.
[[noreturn]] void fail_with_cause(std::string_view message, std::string_view cause,
                                  std::source_location where = std::source_location::current());

// "Permission denied (os error 13)": the system's text for an errno value, the cause of
// every failure of a file operation.
std::string os_error_text(int code);

// The equality-assertion form:
// "assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`: {}".
std::string equality_assertion_text(std::string_view left, std::string_view right,
                                    std::string_view message);

[[noreturn]] void fail_eq(std::uint64_t left, std::uint64_t right, std::string_view message,
                          std::source_location where = std::source_location::current());

// The failure of an index check: "index out of bounds: the len is {} but the index is {}".
[[noreturn]] void fail_index(std::size_t len, std::size_t index,
                             std::source_location where = std::source_location::current());

// A value that the algorithm guarantees to exist was missing.
[[noreturn]] void fail_missing(std::string_view what,
                               std::source_location where = std::source_location::current());

// A comparison met two values without an order (a NaN distance).
[[noreturn]] void fail_unordered(std::source_location where = std::source_location::current());

template <class Vec>
decltype(auto) checked_at(Vec& v, std::size_t i,
                          std::source_location where = std::source_location::current()) {
  if (i >= v.size()) fail_index(v.size(), i, where);
  return v[i];
}

}  // namespace lomvar
