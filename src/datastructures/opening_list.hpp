// An opening list: per center position of a clustering, how many whole groups of L
// points that center holds after loads were shifted up the spanning forest of edges no
// longer than `forrest_radius`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lomvar {

struct OpeningList {
  std::vector<std::uint64_t> openings;  // one entry per center position
  float forrest_radius = 0.0f;          // the radius that limited the shifting
};

// "(1, 2, 1, 1) for forrest_radius = 0"
std::string to_string(const OpeningList& list);

}  // namespace lomvar
