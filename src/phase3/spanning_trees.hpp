// Minimum spanning trees over the centers of each clustering (dense Prim from node 0).
#pragma once

#include <vector>

#include "clustering/clustering.hpp"
#include "datastructures/rooted_spanning_tree.hpp"
#include "space/space.hpp"

namespace lomvar {

std::vector<RootedSpanningTree> compute_spanning_trees(const SpaceND& space,
                                                       const std::vector<Clustering>& clusterings);

}  // namespace lomvar
