/*
 * Pushes units through the network one edge at a time. run_color_flow resets the workspace, then
 * lets the searches of bfs.cpp grow a tree of parents; once the Sink has one, augment walks back
 * to the Source and apply_step books each arc in the state. Both sides share that state: a search
 * reads the residual arcs from the counters the last augmentation left. shifted_centers_of reads
 * the final choice from it.
 */
#include "phase4/color_flow/assignment.hpp"

#include "phase4/color_flow/bfs.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar::color_flow {
namespace {

// Does not return, so the cases of apply_step that end in it cannot fall through to the next.
[[noreturn]] void no_such_arc() { fail("This should never happen"); }

// The flow change of the arc from `parent` to `node` on an augmenting path.
void apply_step(State& state, const ColorFlowInput& input, Node parent, Node node) {
  const std::uint32_t a = parent.index;
  const std::uint32_t b = node.index;
  switch (parent.kind) {
    case NodeKind::Source:
      if (node.kind == NodeKind::Hub) return void(++state.source_to_hub);
      if (node.kind == NodeKind::Center) return void(checked_at(state.source_to_center, b) = 1);
      no_such_arc();
    case NodeKind::Hub:
      if (node.kind == NodeKind::Center) return void(++checked_at(state.hub_to_center, b));
      // An arc walked against its direction takes a unit back; here Hub to Collector undoes one
      // unit of Collector to Hub.
      if (node.kind == NodeKind::Collector) return void(--state.collector_to_hub);
      if (node.kind == NodeKind::Sink) return void(++state.hub_to_sink);
      no_such_arc();
    case NodeKind::Center:
      if (node.kind == NodeKind::Hub) return void(--checked_at(state.hub_to_center, a));
      if (node.kind == NodeKind::Candidate) return cover(state, input, b, a);
      no_such_arc();
    case NodeKind::Candidate:
      if (node.kind == NodeKind::Center) return cover(state, input, a, kNotCovered);
      // No counter to change: a point's unit to its color follows from the point being covered,
      // which the path's Center pair records.
      if (node.kind == NodeKind::Color) return;
      no_such_arc();
    case NodeKind::Color:
      if (node.kind == NodeKind::Candidate) return;
      if (node.kind == NodeKind::Collector) return void(++checked_at(state.color_to_collector, a));
      if (node.kind == NodeKind::Sink) return void(++checked_at(state.color_to_sink, a));
      no_such_arc();
    case NodeKind::Collector:
      if (node.kind == NodeKind::Hub) return void(++state.collector_to_hub);
      if (node.kind == NodeKind::Color) return void(--checked_at(state.color_to_collector, b));
      no_such_arc();
    // Neither is ever a parent: the Sink is not expanded, and ChosenPoints is only a queue entry
    // that names its Color as parent.
    case NodeKind::Sink:
    case NodeKind::ChosenPoints: break;
  }
  no_such_arc();
}

}  // namespace

Node augment(State& state, const ColorFlowInput& input, const BFSTree& tree) {
  // A path visits every node at most once; a longer walk would be a cycle of parents.
  const std::size_t longest = 4 + tree.centers.size() + tree.candidates.size() + tree.colors.size();
  Node node = kSink;
  for (std::size_t steps = 0; steps <= longest; ++steps) {
    const Parent& parent = slot(tree, node);
    if (!parent) fail_missing("the parent of a node on the augmenting path");
    // Pairs nearest the Sink come first: a point moved between positions is released by
    // (Candidate, old Center) before (new Center, Candidate) covers it again.
    apply_step(state, input, *parent, node);
    if (parent->kind == NodeKind::Source) return node;
    node = *parent;
  }
  fail("The augmenting path does not reach the source");
}

FlowOutcome run_color_flow(const ColorFlowInput& input, ColorFlowWorkspace& workspace,
                           const FlowObserver* observer) {
  State& state = workspace.state;
  BFSTree& tree = workspace.tree;
  reset_state(state, input);
  prepare_flow_tree(tree, state, input);
  // All arcs out of the Source full: one unit per position and lower_sum through the Hub. With j =
  // 2 and lower_sum = 4 the target is 3 + 4 = 7.
  const std::uint64_t target = input.j + 1 + input.lower_sum;
  require_consistent(state, input, tree);
  extend_flow_search(state, input, tree, kSource);
  if (observer) (*observer)(state, tree);

  const std::size_t edge_count = input.edges.size();
  for (std::size_t r = 0; r < edge_count && state.flow != target; ++r) {
    if (r % 4096 == 4095) check_stop();
    // A count, not a rank: at r = 0 it becomes 1 and admits rank 0. It must be set before the
    // search, which stops at the first edge with rank >= available.
    state.available = static_cast<EdgeRank>(r + 1);
    const LocalEdge e = input.local_edges[r];
    // An unused position becomes active with its first edge (its list is ascending).
    if (!state.source_to_center[e.center] && input.center_lists[e.center].front().rank == r) {
      // Position 70 is bit 6 of word 1. The search from the Source enqueues only positions whose
      // bit is set.
      tree.active_centers[e.center / 64] |= std::uint64_t{1} << (e.center % 64);
    }
    // If the Center is not reached, the edge can wait: a later search that expands the Center
    // finds it in the center's list.
    if (tree.centers[e.center] && !candidate_reached(state, input, tree, e.point)) {
      const Node reached{NodeKind::Candidate, e.point};
      // The search enqueues its start without giving it a parent, so the parent is set here;
      // augment would fail without it.
      set_parent(tree, reached, Node{NodeKind::Center, e.center});
      extend_flow_search(state, input, tree, reached);
    }
    if (tree.sink) {
      ++state.flow;
      const Node first = augment(state, input, tree);
      if (first.kind == NodeKind::Center) {
        // Now used: its parent is no longer the Source's by default.
        tree.active_centers[first.index / 64] &= ~(std::uint64_t{1} << (first.index % 64));
        tree.centers[first.index].reset();
      }
      // An augmentation changes the residual arcs, so old parents may no longer hold and the
      // search restarts. At the target no search follows, and the tree stays as it is for the
      // observer.
      if (state.flow != target) {
        clear_tree(tree);
        extend_flow_search(state, input, tree, kSource);
      }
    }
    if (observer) (*observer)(state, tree);
  }
  return FlowOutcome{state.flow == target, current_dist(state, input)};
}

ShiftedCenters shifted_centers_of(const State& state, const ColorFlowInput& input,
                                  const FlowOutcome& outcome) {
  ShiftedCenters result;
  // Ascending p keeps the centers sorted. If points 1 and 3 of four are covered by positions 2 and
  // 0, centers is {1, 3} and opened_for {2, 0}.
  for (std::uint64_t p = 0; p < state.point_covered_by.size(); ++p) {
    const Position i = state.point_covered_by[p];
    if (i == kNotCovered) continue;
    result.centers.push_back(p);
    result.opened_for.push_back(i);
  }
  result.forrest_radius = input.opening_list->forrest_radius;
  result.assignment_radius = outcome.assignment_radius;
  result.complete = outcome.complete;
  return result;
}

ShiftedCenters compute_assignment_by_flow(const ColorFlowInput& input) {
  // To reuse a workspace over several flows, read each choice before the next run resets the
  // state.
  ColorFlowWorkspace workspace;
  const FlowOutcome outcome = run_color_flow(input, workspace);
  return shifted_centers_of(workspace.state, input, outcome);
}

}  // namespace lomvar::color_flow
