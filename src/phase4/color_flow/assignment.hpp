// The bottleneck color flow of one opening list of one clustering C_j.
//
// The edges of neighborhoods 0..j become available one at a time in ascending order.
// After each, the flow is augmented along at most one path; the search tree is kept
// between edges and extended from the one Candidate the new edge can reach (a new edge
// adds only its own Center -> Candidate arc to the residual network), and rebuilt from
// the Source only after an augmentation. The flow starts maximal (m0 units along Source,
// Hub, Sink, no edge available) and one edge raises the maximum by at most one unit, so
// the flow stays maximal after every edge: the distance at which it reaches its target
// j + 1 + lower_sum is the smallest threshold at which a complete flow exists.
//
// A complete flow gives every position i of C_j between 1 and openings[i] new centers
// (any number from 1 for an entry of 0), each a distinct point of its neighborhood no
// farther than the assignment radius, between a_c and b_c new centers of every color
// with an interval, and lower_sum + collector_to_hub ≤ k new centers in all. When the
// edges run out first, the flow is incomplete and its choice does not meet these bounds
// (a position may have no new center): such a result is marked and must not be used.
//
// Augmentations: at most j + 1 + lower_sum - m0. Each search is linear in the network
// it reaches; the loop allocates nothing once the workspace is sized.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "phase4/color_flow/network.hpp"

namespace lomvar::color_flow {

// One choice of new centers, in local point numbers.
struct ShiftedCenters {
  std::vector<std::uint64_t> centers;     // every covered local point, ascending
  std::vector<std::uint64_t> opened_for;  // per entry of centers: the position covering it
  float forrest_radius = 0.0f;            // of the opening list
  float assignment_radius = 0.0f;         // dist of the threshold edge at the end
  bool complete = false;                  // the flow reached j + 1 + lower_sum
};

// State and tree of one task, reused by its flows so that a flow allocates only when it
// meets a larger network than the ones before.
struct ColorFlowWorkspace {
  State state;
  BFSTree tree;
};

// What a flow ended with; the choice itself stays in the workspace's state.
struct FlowOutcome {
  bool complete = false;
  float assignment_radius = 0.0f;
};

// Called after the starting search and after every edge, with the state and the tree.
using FlowObserver = std::function<void(const State&, const BFSTree&)>;

// Applies the augmenting path of `tree` (Sink back to the Source) to `state`; the
// caller has already counted the unit in `flow`. A pair of nodes that no arc joins fails
// with "This should never happen"; a node without parent before the Source is an
// internal error. Returns the path's node after the Source.
Node augment(State& state, const ColorFlowInput& input, const BFSTree& tree);

// Runs the flow of `input` in `workspace`.
FlowOutcome run_color_flow(const ColorFlowInput& input, ColorFlowWorkspace& workspace,
                           const FlowObserver* observer = nullptr);

// The choice that `state` holds.
ShiftedCenters shifted_centers_of(const State& state, const ColorFlowInput& input,
                                  const FlowOutcome& outcome);

// One flow with a workspace of its own.
ShiftedCenters compute_assignment_by_flow(const ColorFlowInput& input);

}  // namespace lomvar::color_flow
