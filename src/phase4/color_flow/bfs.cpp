#include "phase4/color_flow/bfs.hpp"

#include "utilities/error.hpp"

namespace lomvar::color_flow {
namespace {

class Search {
 public:
  Search(const State& state, const ColorFlowInput& input, BFSTree& tree)
      : state_(state), input_(input), tree_(tree), openings_(input.opening_list->openings) {}

  void run(Node start) {
    std::vector<Node>& queue = tree_.queue;
    queue.clear();
    queue.push_back(start);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      if (expand(queue[head])) return;
    }
  }

 private:
  // True when the search ends because the Sink was given a parent.
  bool expand(Node u) {
    switch (u.kind) {
      case NodeKind::Source: expand_source(); return false;
      case NodeKind::Hub: return expand_hub();
      case NodeKind::Center: expand_center(u.index); return false;
      case NodeKind::Candidate: expand_candidate(u.index); return false;
      case NodeKind::Color: return expand_color(u.index);
      case NodeKind::Collector: expand_collector(); return false;
      case NodeKind::Sink: break;
    }
    fail("The sink should never enter the queue.");
  }

  // Gives `target` the parent `from` and enqueues it, visited or not.
  void force(Parent& target_slot, Node target, Node from) {
    if (!target_slot && is_listed(target)) tree_.touched.push_back(target);
    target_slot = from;
    tree_.queue.push_back(target);
  }

  // Gives an unvisited `target` the parent `from` and enqueues it.
  void visit(Parent& target_slot, Node target, Node from) {
    if (target_slot) return;
    if (is_listed(target)) tree_.touched.push_back(target);
    target_slot = from;
    tree_.queue.push_back(target);
  }

  // Hub and Collector are always cleared; only the per-key slots are listed.
  static bool is_listed(Node node) {
    return node.kind == NodeKind::Center || node.kind == NodeKind::Candidate ||
           node.kind == NodeKind::Color;
  }

  bool give_sink(Node from) {
    if (tree_.sink) return false;
    tree_.sink = from;
    return true;
  }

  void expand_source() {
    if (state_.source_to_hub < input_.lower_sum) force(tree_.hub, kHub, kSource);
    for (std::uint32_t i = 0; i <= input_.j; ++i) {
      if (!state_.source_to_center[i]) force(tree_.centers[i], center(i), kSource);
    }
  }

  bool expand_hub() {
    if (state_.hub_to_sink < input_.j + 1 && give_sink(kHub)) return true;
    if (state_.collector_to_hub > 0) visit(tree_.collector, kCollector, kHub);
    for (std::uint32_t i = 0; i <= input_.j; ++i) {
      if (state_.hub_to_center[i] < openings_[i] - 1) visit(tree_.centers[i], center(i), kHub);
    }
    return false;
  }

  void expand_center(Position i) {
    const Node from = center(i);
    if (state_.hub_to_center[i] > 0) visit(tree_.hub, kHub, from);
    for (const ListEdge& e : input_.center_lists[i]) {
      if (e.rank >= state_.available) break;
      if (state_.point_covered_by[e.point] != i) {
        visit(tree_.candidates[e.point], candidate(e.point), from);
      }
    }
  }

  // Of p's edges only the one to the position covering p can lead on, and it is
  // available, because p was chosen through it.
  void expand_candidate(LocalPoint p) {
    const Node from = candidate(p);
    const Position covered_by = state_.point_covered_by[p];
    if (covered_by == kNotCovered) {
      const LocalColor c = input_.point_colors[p];
      visit(tree_.colors[c], color(c), from);
    } else {
      visit(tree_.centers[covered_by], center(covered_by), from);
    }
  }

  bool expand_color(LocalColor c) {
    const Node from = color(c);
    if (state_.color_to_sink[c] < input_.lowers[c] && give_sink(from)) return true;
    if (state_.color_to_collector[c] < input_.uppers[c] - input_.lowers[c]) {
      visit(tree_.collector, kCollector, from);
    }
    // The edges of color c through which a point is chosen, in ascending order, are those
    // kept in the color's covering segment.
    const ListEdge* const chosen = state_.covering.data() + input_.color_points[c];
    for (std::uint32_t t = 0; t < state_.covering_count[c]; ++t) {
      visit(tree_.candidates[chosen[t].point], candidate(chosen[t].point), from);
    }
    return false;
  }

  void expand_collector() {
    if (state_.collector_to_hub < input_.k - input_.lower_sum) visit(tree_.hub, kHub, kCollector);
    for (std::uint32_t c = 0; c < input_.color_count; ++c) {
      if (state_.color_to_collector[c] > 0) visit(tree_.colors[c], color(c), kCollector);
    }
  }

  static Node center(Position i) { return {NodeKind::Center, i}; }
  static Node candidate(LocalPoint p) { return {NodeKind::Candidate, p}; }
  static Node color(LocalColor c) { return {NodeKind::Color, c}; }

  const State& state_;
  const ColorFlowInput& input_;
  BFSTree& tree_;
  const std::vector<std::uint64_t>& openings_;
};

}  // namespace

void bfs(const State& state, const ColorFlowInput& input, BFSTree& tree, Node start) {
  require_consistent(state, input, tree);
  extend_search(state, input, tree, start);
}

void extend_search(const State& state, const ColorFlowInput& input, BFSTree& tree, Node start) {
  Search(state, input, tree).run(start);
}

}  // namespace lomvar::color_flow
