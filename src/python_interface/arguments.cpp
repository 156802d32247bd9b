/*
 * Matches a Python call against a parameter table and rewrites conversion errors. Positional
 * values go into the slots in table order, keywords are then placed by name, and only after both
 * are the required slots checked for gaps. Slots left empty mark parameters the caller did not
 * give. Failures are raised as Python exceptions, while prefix_type_error replaces one that is
 * already set.
 */
#include "python_interface/arguments.hpp"

#include <string>
#include <vector>

#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "python_interface/messages.hpp"

namespace lomvar {
namespace {

[[noreturn]] void raise_type_error(const std::string& message) {
  raise_python(PyExc_TypeError, message);
}

// Returns the table's size when the name is unknown, which the caller tests for.
std::size_t find_param(const Signature& signature, std::string_view name) {
  for (std::size_t j = 0; j < signature.params.size(); ++j) {
    if (signature.params[j].name == name) return j;
  }
  return signature.params.size();
}

}  // namespace

void parse_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     std::span<PyRef> out) {
  const auto params = signature.params;
  std::size_t positional = 0;
  std::size_t required = 0;
  // Value i goes to slot i, so this count is a valid limit only while keyword-only parameters
  // stand last in the table.
  for (const Param& param : params) {
    if (param.kind != ParamKind::keyword_only) ++positional;
    if (param.kind == ParamKind::required) ++required;
  }

  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
  // Handled before the cast below, which would turn -1 into a huge count.
  check_status(given < 0 ? -1 : 0);
  if (static_cast<std::size_t>(given) > positional) {
    raise_type_error(messages::too_many_positional(signature.full_name, required, positional,
                                                   static_cast<std::size_t>(given)));
  }
  for (Py_ssize_t i = 0; i < given; ++i) {
    // PyTuple_GetItem and PyDict_Next hand out borrowed references; the slot takes its own.
    out[static_cast<std::size_t>(i)] = PyRef::borrow(PyTuple_GetItem(args, i));
  }

  if (kwargs != nullptr) {
    Py_ssize_t cursor = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &cursor, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_type_error(messages::keywords_must_be_strings(signature.full_name));
      }
      const std::string name = text_of_str(key);
      const std::size_t j = find_param(signature, name);
      if (j == params.size()) {
        raise_type_error(messages::unexpected_keyword(signature.full_name, name));
      }
      // The slots must be empty on entry, because a filled one is taken as already given.
      if (out[j]) raise_type_error(messages::multiple_values(signature.full_name, name));
      out[j] = PyRef::borrow(value);
    }
  }

  std::vector<std::string_view> missing;
  for (std::size_t j = 0; j < params.size(); ++j) {
    if (params[j].kind == ParamKind::required && !out[j]) missing.push_back(params[j].name);
  }
  if (!missing.empty()) {
    raise_type_error(
        messages::missing_positional(signature.full_name, missing.data(), missing.size()));
  }
}

void prefix_type_error(std::string_view name) noexcept {
  if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error indicator and passes ownership of the three objects here, hence the
  // steal calls below. Normalizing makes value an exception instance, so that PyObject_Str yields
  // its message.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef original_type = PyRef::steal(type);
  PyRef original = PyRef::steal(value);
  PyRef original_traceback = PyRef::steal(traceback);
  // The function is noexcept, so a C++ exception must not leave it; raise_python's own throw ends
  // here too, and the caller rethrows.
  try {
    std::string text = messages::argument_prefix(name);
    text += text_of_str(own(PyObject_Str(original.get())).get());
    raise_python(PyExc_TypeError, text);
  } catch (...) {
    // Either the new TypeError or the failure of building it is now set.
  }
}

}  // namespace lomvar
