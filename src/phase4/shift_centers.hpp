// The work of one phase-4 task: new centers for the clustering C_j.
//
// The edges of neighborhoods 0..j are sorted once (ascending ColorEdge order) and
// numbered: colors and points get consecutive local numbers in the order they first
// occur, so local point 0 is the point of the smallest edge. The per-position,
// per-color and per-point edge lists are built in two linear passes and shared by all
// flows of the clustering; edges are referred to by pointer and by rank, never copied.
//
// Every opening list of C_j that can still improve the result is evaluated by a color
// flow; the best complete flow by forrest_radius + assignment_radius wins, ties to the
// earlier list. A list is skipped, before any flow, when its forrest_radius is not
// below the best score so far, when its openings add up to less than lower_sum, or when
// an earlier list (evaluated or not) is at least as large at every position. A flow
// that runs out of edges before its target is counted as solved but never becomes the
// best and never lowers the best score.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "datastructures/opening_list.hpp"
#include "phase4/color_flow/assignment.hpp"
#include "phase4/color_flow/network.hpp"
#include "phase4/neighborhood.hpp"
#include "problem/problem.hpp"

namespace lomvar {

struct ShiftResult {
  std::optional<color_flow::ShiftedCenters> best;  // absent: no list gave a complete flow
  std::vector<std::uint64_t> point_indices;        // local point number -> point index
  std::uint64_t flow_problems = 0;                 // opening lists evaluated
  std::uint64_t incomplete_flows = 0;              // of those, flows that ran out of edges
};

// The flow input of C_j without an opening list, and the point index of every local
// point in `point_indices`. Fails with an InternalError when j is not below the number
// of neighborhoods or an edge distance is NaN and gets compared.
color_flow::ColorFlowInput build_color_flow_input(const ClusteringProblem& problem,
                                                  std::uint64_t lower_sum, std::uint64_t j,
                                                  const Neighborhoods& neighborhoods,
                                                  std::vector<std::uint64_t>& point_indices);

// Takes the opening lists of C_j over (all with j + 1 entries; a list shorter than an
// earlier one is an internal error). `neighborhoods` is read only and may be shared.
ShiftResult shift_centers(const ClusteringProblem& problem, std::uint64_t lower_sum,
                          std::uint64_t j, const Neighborhoods& neighborhoods,
                          std::vector<OpeningList> opening_lists);

}  // namespace lomvar
