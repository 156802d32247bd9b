// Point shifting: the load shifting of the opening lists, carried out on real points.
//
// The opening list that phase 4 used for C_i was computed by walking the spanning forest
// of C_i's centers at radius r (edges no longer than r) from the leaves to the roots,
// every center keeping the largest multiple of L = privacy_bound of its load and passing
// the remainder to its parent. Point shifting repeats that walk on the clustering: from
// every non-root center it moves the remainder's worth of its points, those nearest to the
// parent center, into the parent's cluster.
//
// Invariant: `load` follows the algebra (it always changes by the full remainder). Since a
// node is visited only after all its children passed their remainders into it, its actual
// cluster size equals its load when it is visited, so it always has enough points to give;
// afterwards every non-root center holds a multiple of L points, and the cluster sizes are
// L times the opening list that phase 3 computed for radius r (roots keep their remainder).
//
// Cost: one selection over the cluster of each center with a non-zero remainder and a
// parent within the radius; nothing is sorted.
#pragma once

#include <cstdint>

#include "clustering/clustering.hpp"
#include "datastructures/rooted_spanning_tree.hpp"
#include "space/space.hpp"

namespace lomvar {

// Changes `clustering` in place, only through `assign`. `tree` is the spanning tree of its
// centers. With privacy_bound 0 nothing moves.
void point_shifting(const SpaceND& space, std::uint64_t privacy_bound, Clustering& clustering,
                    const RootedSpanningTree& tree, float radius);

}  // namespace lomvar
