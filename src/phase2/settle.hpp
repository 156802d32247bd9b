// Settling the radius inside the bucket where a step of the sweep met its target.
//
// The sweep adds a bucket's edges in whatever order the partition left them and stops
// as soon as the flow reaches target = (i+1)·L. The edges it added are an arbitrary
// subset of the bucket, so `settle` looks for the exact threshold: the smallest prefix of
// the bucket in edge order that, together with every earlier bucket, lets the flow reach
// the target. It bisects with selection: the slice under test is split at its middle
// order statistic, the lower half is made present (or the upper half absent) and the
// flow — maximal after every edge change — tells which half holds the threshold.
//
// Invariant of the bisection: the bucket's first `pos` edges are present and are its pos
// smallest; the slice under test starts at or after them, holds only edges ≥ them, and
// the prefix ending with the slice reaches the target. The bisection changes about m
// edges in all (m the bucket's length), each at the price of one augmentation attempt.
//
// On return the clustering of centers 0..i has been taken from the flow's assignment at
// the threshold, and every edge of the bucket is absent again: the flow holds exactly the
// edges of the earlier buckets, ready for the next step to rescan this bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "clustering/centers.hpp"
#include "clustering/clustering.hpp"
#include "phase2/flow.hpp"
#include "space/space.hpp"

namespace lomvar::phase2 {

// (i+1)·L, the flow that centers 0..i need; fails when it does not fit in 64 bits.
std::uint64_t flow_target(std::size_t i, std::uint64_t privacy_bound);

// On entry the first `pos` edges of the bucket (1 ≤ length, pos ≤ length) are present
// together with the earlier buckets, and the whole bucket with them reaches the target.
// Returns the clustering of centers 0..i (the first i+1 entries of `centers`) with the
// flow's assignment at the threshold; points outside the flow stay unassigned.
template <class I>
Clustering settle(std::size_t pos, std::span<Edge<I>> bucket, std::size_t i,
                  std::uint64_t privacy_bound, State<I>& state, const Centers& centers,
                  const SpaceND& space);

// The bisection. On entry all of the bucket's edges are present (all_in) or none; on
// return its first `pos` edges are its pos smallest and are present, pos is the shortest
// such prefix that reaches the target, and the result is the distance of the last of
// them.
template <class I>
float search_for_radius(bool all_in, std::span<Edge<I>> bucket, std::size_t& pos, std::size_t i,
                        std::uint64_t privacy_bound, State<I>& state);

}  // namespace lomvar::phase2
