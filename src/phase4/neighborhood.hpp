// Candidate points around every phase-1 center.
//
// For each center position i of the phase-1 list, the neighborhood is a set of k edges
// (center i, point, color, distance) chosen so that every color's lower bound can be met
// from the neighborhood alone and no color exceeds its upper bound there:
//   for every color c with an interval [a_c, b_c]: the a_c nearest points of color c
//   among its b_c nearest; plus the (k - Σ a_c) nearest points of the rest, where the
//   rest is every other point among the b_c nearest of each color with an interval,
//   together with every point of a color without an interval.
// "Nearest" is the ColorEdge order below; inside one neighborhood that is distance, then
// point index. A neighborhood is stored sorted ascending by that order.
//
// Cost per center: n distances in one pass over blocks of points (no row of n distances is
// held), a buffer per color group that keeps the distance limit of its nearest points
// and the few points that came within it, and selections over those; only the k kept
// edges are sorted. The points are grouped by color once per call (a counting pass when
// the labels are below n, else a sort of n keys), so a large color label costs nothing
// per center: no per-center table is sized by gamma.
//
// NaN distances: every selection or sort that compares an edge with a NaN distance ends
// the call with an InternalError.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "clustering/centers.hpp"
#include "problem/problem.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

// A candidate point of a center. Ordered lexicographically by (dist, center_idx, point,
// color), dist as a float: a NaN distance leaves two edges unordered. Every edge of
// phase 4 is identified by its center and point, so no two are equal and the order is
// total on NaN-free edges. The indices are 32-bit: a space of 2^32 or more points, or a
// label above 2^32 - 1, is rejected when the edges are made.
struct ColorEdge {
  float dist = 0.0f;             // dist(center point, point)
  std::uint32_t center_idx = 0;  // position in the phase-1 centers, not a point index
  std::uint32_t point = 0;       // index of the candidate point in the space
  std::uint32_t color = 0;       // color label of the point

  friend std::partial_ordering operator<=>(const ColorEdge&, const ColorEdge&) = default;
  friend bool operator==(const ColorEdge&, const ColorEdge&) = default;
};

// Entry i: the edges of center position i, all with center_idx = i, ascending.
using Neighborhoods = std::vector<std::vector<ColorEdge>>;

// One neighborhood per position 0..k-1 (k of the problem, at most the length of
// `centers`). With a problem that passed assert_clustering_problem every neighborhood
// holds exactly k edges. Fails with "Error: Center is not a point of the current space."
// for a center outside the space, and with an InternalError when a color keeps fewer
// than its lower bound of points after the cut to its upper bound, when the lower bounds
// add up to more than k, or when a distance is NaN and gets compared.
// With a pool, the centers are spread over its workers; the result is the same.
Neighborhoods determine_neighborhood(const SpaceND& space, const ClusteringProblem& problem,
                                     const Centers& centers, ThreadPool* pool = nullptr);

}  // namespace lomvar
