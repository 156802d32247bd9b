// The work of one phase-4 task: new centers for the clustering C_j.
//
// The edges of all neighborhoods are sorted once per phase (ascending ColorEdge order)
// and their points and colors numbered by first occurrence; the edges of neighborhoods
// 0..j, taken in that order, are those neighborhoods sorted on their own, so C_j's input
// comes from one linear pass instead of a sort of its own. Colors and points get
// consecutive local numbers in the order they first occur among C_j's edges, so local
// point 0 is the point of the smallest edge.
//
// A flow only reads the edges below its threshold, so the input holds a prefix of C_j's
// edges: it starts with max(kFirstPrefix, 4·(j + 1)) of them and doubles whenever a flow uses the
// prefix up without completing, and that flow runs again. A flow that completes within a
// prefix takes the same steps as on all edges (every list it reads holds exactly the
// edges below its threshold, and the numbers of a prefix's points and colors are those of
// the full input), so only the edges the flows reach are ever built. The per-position,
// per-color and per-point edge lists are built in two linear passes and shared by all
// flows of the clustering; edges are referred to by pointer and by rank, never copied.
//
// Every opening list of C_j that can still improve the result is evaluated by a color
// flow; the best complete flow by forrest_radius + assignment_radius wins, ties to the
// earlier list. A list is skipped, before any flow, when its forrest_radius is not
// below the best score so far, when its openings add up to less than lower_sum, or when
// an earlier list (evaluated or not) is at least as large at every position; the lists
// come as steps of changes (OpeningListSteps), so the sum and that comparison cost the
// changes between lists, not their width. A flow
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

// Edges of the first prefix a clustering's flows get.
inline constexpr std::size_t kFirstPrefix = 1024;

struct ShiftResult {
  std::optional<color_flow::ShiftedCenters> best;  // absent: no list gave a complete flow
  std::vector<std::uint64_t> point_indices;        // local point number -> point index,
                                                   // for the points of the edges built
  std::uint64_t flow_problems = 0;                 // opening lists evaluated
  std::uint64_t incomplete_flows = 0;              // of those, flows that ran out of edges
};

// The edges of neighborhoods 0..last in ascending ColorEdge order, each with the
// number of its point and of its color, numbered by first occurrence in that order.
// Read only by the tasks, so one serves every clustering.
struct SortedNeighborhoods {
  std::vector<const ColorEdge*> edges;
  std::vector<std::uint32_t> center;        // per edge: its center_idx, read without the edge
  std::vector<std::uint32_t> point_number;  // per edge
  std::vector<std::uint32_t> color_number;  // per edge
  std::size_t point_count = 0;
  std::size_t color_count = 0;
  std::uint64_t neighborhoods = 0;  // last + 1
};

// Fails with an InternalError when last is not below the number of neighborhoods, an
// edge lies in another neighborhood than its center's, or an edge distance is NaN and
// gets compared. Cost: one sort of all edges.
SortedNeighborhoods sort_neighborhoods(const Neighborhoods& neighborhoods, std::uint64_t last);

// The flow input of C_j without an opening list, and the point index of every local
// point in `point_indices`. Fails with an InternalError when j is not below the number
// of sorted neighborhoods. Cost: linear in the sorted edges.
color_flow::ColorFlowInput build_color_flow_input(const ClusteringProblem& problem,
                                                  std::uint64_t lower_sum, std::uint64_t j,
                                                  const SortedNeighborhoods& sorted,
                                                  std::vector<std::uint64_t>& point_indices);

// The same from the neighborhoods, sorting those of 0..j for this call.
color_flow::ColorFlowInput build_color_flow_input(const ClusteringProblem& problem,
                                                  std::uint64_t lower_sum, std::uint64_t j,
                                                  const Neighborhoods& neighborhoods,
                                                  std::vector<std::uint64_t>& point_indices);

// Reads the opening lists of C_j in order, in one working copy (lists narrower than
// j + 1 entries are an internal error). `sorted` is read only and may be shared.
// `first_prefix` (≥ 1) is the length of the first prefix, max(kFirstPrefix, 4·(j + 1))
// when absent; the result does not depend on it.
ShiftResult shift_centers(const ClusteringProblem& problem, std::uint64_t lower_sum,
                          std::uint64_t j, const SortedNeighborhoods& sorted,
                          const OpeningListSteps& opening_lists,
                          std::optional<std::size_t> first_prefix = std::nullopt);

// The same from whole lists (of one length, else an internal error) and the
// neighborhoods, sorting those of 0..j for this call.
ShiftResult shift_centers(const ClusteringProblem& problem, std::uint64_t lower_sum,
                          std::uint64_t j, const Neighborhoods& neighborhoods,
                          const std::vector<OpeningList>& opening_lists);

}  // namespace lomvar
