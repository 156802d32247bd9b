/*
 * Builds the exception texts that carry a type name, a count or a parameter name. Rejected
 * conversions share one sentence frame, while the call-shape errors start with the caller's `full`
 * and follow the wording Python uses for its own functions. The functions only return strings;
 * raising is left to the caller.
 */
#include "python_interface/messages.hpp"

namespace lomvar::messages {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

std::string cannot_convert(std::string_view type_name, std::string_view target) {
  std::string text = quoted(type_name);
  text += " object cannot be converted to ";
  text += target;
  return text;
}

}  // namespace

std::string not_a_boolean(std::string_view type_name) {
  return cannot_convert(type_name, "a boolean (only True and False are accepted)");
}

std::string not_a_sequence(std::string_view type_name) {
  return cannot_convert(type_name, "a sequence");
}

std::string not_a_tuple(std::string_view type_name) { return cannot_convert(type_name, "a tuple"); }

std::string not_a_string(std::string_view type_name) {
  return cannot_convert(type_name, "a string");
}

std::string wrong_tuple_length(std::uint64_t length) {
  return "Expected tuple of length 2, but got tuple of length " + std::to_string(length) + ".";
}

// Ends in a colon and a space so that a conversion message can follow directly, as in "argument
// 'k': 'str' object cannot be converted to ...".
std::string argument_prefix(std::string_view parameter) {
  return "argument " + quoted(parameter) + ": ";
}

// With required 1, maximum 3 and given 4 the text reads "takes from 1 to 3 positional arguments
// but 4 were given".
std::string too_many_positional(std::string_view full, std::size_t required, std::size_t maximum,
                                std::size_t given) {
  std::string text(full);
  text += " takes ";
  if (required == maximum) {
    text += std::to_string(maximum);
  } else {
    text += "from " + std::to_string(required) + " to " + std::to_string(maximum);
  }
  text += " positional arguments but " + std::to_string(given);
  text += given == 1 ? " was given" : " were given";
  return text;
}

std::string multiple_values(std::string_view full, std::string_view name) {
  return std::string(full) + " got multiple values for argument " + quoted(name);
}

std::string unexpected_keyword(std::string_view full, std::string_view name) {
  return std::string(full) + " got an unexpected keyword argument " + quoted(name);
}

std::string keywords_must_be_strings(std::string_view full) {
  return std::string(full) + " keywords must be strings";
}

// Reads names[0] to names[count - 1], so `names` must hold at least `count` entries.
std::string missing_positional(std::string_view full, const std::string_view* names,
                               std::size_t count) {
  std::string text(full);
  text += " missing " + std::to_string(count) + " required positional ";
  text += count == 1 ? "argument: " : "arguments: ";
  for (std::size_t i = 0; i < count; ++i) {
    // The separator precedes each name but the first: two names give "'a' and 'b'", three give
    // "'a', 'b', and 'c'".
    if (i > 0) {
      if (count == 2) {
        text += " and ";
      } else {
        text += i + 1 == count ? ", and " : ", ";
      }
    }
    text += quoted(names[i]);
  }
  return text;
}

std::string internal_error_report(std::string_view report) {
  std::string text = "lomvar: internal error: ";
  text += report;
  text += '\n';
  return text;
}

}  // namespace lomvar::messages
