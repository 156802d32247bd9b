// The argument parser shared by every method of Lomvar.
//
// Each method has a parameter table: positional-or-keyword parameters first (required
// ones before those with defaults), then keyword-only ones (all with defaults). The
// parser matches a call's positional tuple and keyword dict against the table and
// raises the call-shape TypeErrors, checked in this order: too many positional
// arguments; then, per keyword in the call's order, a keyword that is not a string, is
// unknown, or names a parameter already given by position; then missing required
// parameters (all of them listed, in table order).
//
// The result holds a strong reference per parameter (empty where the caller gave
// none), so later conversions may run Python code that changes the caller's dict.
// `convert_argument` runs one conversion and rewrites its TypeError into
// "argument '{name}': {message}"; other exceptions pass unchanged.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "python_interface/py_ref.hpp"

namespace lomvar {

enum class ParamKind { required, optional, keyword_only };

struct Param {
  std::string_view name;
  ParamKind kind;
};

struct Signature {
  std::string_view full_name;  // "Lomvar.fit()"
  std::span<const Param> params;
};

// One table from two, for members that share a run of parameters.
template <std::size_t N, std::size_t M>
constexpr std::array<Param, N + M> concat_params(const std::array<Param, N>& first,
                                                 const std::array<Param, M>& second) {
  std::array<Param, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = first[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = second[i];
  return out;
}

// Fills `out` (one slot per parameter of the table) or throws PythonError.
void parse_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     std::span<PyRef> out);

template <std::size_t N>
std::array<PyRef, N> parse_arguments(const Signature& signature, PyObject* args,
                                     PyObject* kwargs) {
  std::array<PyRef, N> out;
  parse_arguments(signature, args, kwargs, std::span<PyRef>(out));
  return out;
}

// Replaces a set TypeError by one whose text starts with "argument '{name}': ".
void prefix_type_error(std::string_view name) noexcept;

template <class Convert>
auto convert_argument(std::string_view name, PyObject* value, Convert&& convert)
    -> decltype(convert(value)) {
  try {
    return convert(value);
  } catch (const PythonError&) {
    prefix_type_error(name);
    throw;
  }
}

// The value given for a parameter, or its default when none was given.
template <class Convert, class T>
T convert_or(std::string_view name, const PyRef& given, T fallback, Convert&& convert) {
  if (!given) return fallback;
  return convert_argument(name, given.get(), convert);
}

}  // namespace lomvar
