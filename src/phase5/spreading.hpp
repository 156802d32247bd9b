// Spreading the new centers within each old cluster, farthest first, color by color.
//
// For every old cluster e of C_i, the new centers that phase 4 opened for e are replaced
// by as many centers with the same number per color, picked among e's current points:
// first the phase-4 center nearest to old center e, then repeatedly the cluster point
// farthest from the picks so far whose color still has quota. When no cluster point
// qualifies, a remaining phase-4 center of e is taken instead.
//
// Invariants: the quota of a color is the number of e's phase-4 centers of that color
// minus the picks of that color, so every color keeps its count. A point that is already
// a center of this candidate (a pick so far, or a phase-4 center of another old cluster,
// which that cluster may pick) is never picked again: the output lists every point at
// most once, so two positions never share a point. While picks remain to be made some
// color has quota and one of e's own phase-4 centers of that color is still unpicked, so
// the fallback always finds a pick.
//
// Cost per old cluster: one distance per cluster point and pick, about |P|·|cand|.
#pragma once

#include "clustering/clustering.hpp"
#include "datastructures/new_centers.hpp"
#include "space/space.hpp"

namespace lomvar {

// Returns new centers of the same shape: the picks of old cluster 0 first, then those of
// cluster 1, and so on, entry e of centers_in_cluster the consecutive positions of
// cluster e's picks; both radii copied. Neither input is changed. Every old cluster
// 0..m-1 of `clustering` needs at least one new center.
NewCenters spread_centers_within_cluster(const SpaceND& space, const Clustering& clustering,
                                         const NewCenters& new_centers);

}  // namespace lomvar
