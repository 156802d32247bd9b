// The new centers that phase 4 chose for one clustering C_j, handed to phase 5.
#pragma once

#include <cstdint>
#include <vector>

#include "clustering/centers.hpp"

namespace lomvar {

struct NewCenters {
  // The new centers as point indices, in ascending local point number (the order in
  // which their points first occur among the clustering's sorted neighborhood edges).
  Centers centers;
  // Entry u (an old center position 0..j): ascending positions in `centers` of the new
  // centers opened for u. Every position of `centers` is in exactly one list.
  std::vector<std::vector<std::uint64_t>> centers_in_cluster;
  float forrest_radius = 0.0f;     // of the opening list that produced these centers
  float assignment_radius = 0.0f;  // of that color flow
};

}  // namespace lomvar
