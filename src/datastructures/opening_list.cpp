#include "datastructures/opening_list.hpp"

#include "utilities/format.hpp"

namespace lomvar {

std::string to_string(const OpeningList& list) {
  std::string text = "(";
  for (std::size_t i = 0; i < list.openings.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(list.openings[i]);
  }
  text += ") for forrest_radius = ";
  text += format_f32(list.forrest_radius);
  return text;
}

}  // namespace lomvar
