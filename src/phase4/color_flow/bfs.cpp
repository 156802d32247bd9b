#include "phase4/color_flow/bfs.hpp"

#include "utilities/error.hpp"

namespace lomvar::color_flow {
namespace {

// `Lazy` selects the search of the flow loop (see extend_flow_search in bfs.hpp).
template <bool Lazy>
class Search {
 public:
  Search(const State& state, const ColorFlowInput& input, BFSTree& tree)
      : state_(state), input_(input), tree_(tree), openings_(input.opening_list->openings) {}

  void run(Node start) {
    std::vector<Node>& queue = tree_.queue;
    queue.clear();
    queue.push_back(start);
    for (std::size_t head = 0; head < queue.size() && !stopped_; ++head) {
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
      case NodeKind::ChosenPoints: expand_chosen(u.index); return false;
      case NodeKind::Sink: break;
    }
    fail("The sink should never enter the queue.");
  }

  // Gives `target` the parent `from` and enqueues it, visited or not.
  void force(Parent& target_slot, Node target, Node from) {
    if (!target_slot && is_listed(target)) tree_.touched.push_back(target);
    target_slot = from;
    tree_.queue.push_back(target);
    if constexpr (Lazy) stop_at(target);
  }

  // Gives an unvisited `target` the parent `from` and enqueues it.
  void visit(Parent& target_slot, Node target, Node from) {
    if (target_slot) return;
    if constexpr (Lazy) {
      if (stopped_) return;
    }
    if (is_listed(target)) tree_.touched.push_back(target);
    target_slot = from;
    tree_.queue.push_back(target);
    if constexpr (Lazy) stop_at(target);
  }

  // The Sink's parent is the first node taken from the queue that can send to the Sink,
  // and nothing a search enqueues later comes before it; so the first such node to be
  // enqueued decides the search (every node on its path already has its parent).
  void stop_at(Node target) {
    const bool to_sink =
        (target.kind == NodeKind::Hub && state_.hub_to_sink < input_.j + 1) ||
        (target.kind == NodeKind::Color && state_.color_to_sink[target.index] < input_.lowers[target.index]);
    if (to_sink && !tree_.sink) {
      tree_.sink = target;
      stopped_ = true;
    }
  }

  // Candidate p is reached: it has a parent, or (lazy search) it is chosen through a
  // Color that has been expanded and so is its parent, not yet written down.
  bool reached(LocalPoint p) const {
    if (tree_.candidates[p]) return true;
    if constexpr (Lazy) return color_reached_it(p);
    return false;
  }

  bool color_reached_it(LocalPoint p) const {
    return state_.point_covered_by[p] != kNotCovered &&
           tree_.color_expanded[input_.point_colors[p]];
  }

  void visit_candidate(LocalPoint p, Node from) {
    if (!reached(p)) visit(tree_.candidates[p], candidate(p), from);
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
    if constexpr (Lazy) {
      // Unused positions keep the Source as parent between searches; of them only those
      // with an available edge lead anywhere (they carry no flow from the Hub).
      if (stopped_) return;
      const std::vector<std::uint64_t>& words = tree_.active_centers;
      for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
          const auto i = static_cast<Position>(64 * w + static_cast<unsigned>(__builtin_ctzll(bits)));
          tree_.queue.push_back(center(i));
        }
      }
    } else {
      for (std::uint32_t i = 0; i <= input_.j; ++i) {
        if (!state_.source_to_center[i]) force(tree_.centers[i], center(i), kSource);
      }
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
      if (state_.point_covered_by[e.point] != i) visit_candidate(e.point, from);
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
    if constexpr (Lazy) {
      // The chosen points are reached now and expanded where they would stand in the
      // queue, as one entry.
      tree_.color_expanded[c] = 1;
      if (state_.covering_count[c] != 0 && !stopped_) {
        tree_.queue.push_back(Node{NodeKind::ChosenPoints, c});
      }
      return false;
    }
    // The edges of color c through which a point is chosen, in ascending order, are those
    // kept in the color's covering segment.
    const ListEdge* const chosen = state_.covering.data() + input_.color_points[c];
    for (std::uint32_t t = 0; t < state_.covering_count[c]; ++t) {
      visit_candidate(chosen[t].point, from);
    }
    return false;
  }

  // The chosen points of color c that its expansion reached (those without a parent of
  // their own), given c as parent and expanded in the order of the covering segment.
  void expand_chosen(LocalColor c) {
    const Node from = color(c);
    const ListEdge* const chosen = state_.covering.data() + input_.color_points[c];
    for (std::uint32_t t = 0; t < state_.covering_count[c]; ++t) {
      const LocalPoint p = chosen[t].point;
      if (tree_.candidates[p]) continue;
      tree_.touched.push_back(candidate(p));
      tree_.candidates[p] = from;
      expand_candidate(p);
    }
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
  bool stopped_ = false;
};

}  // namespace

void bfs(const State& state, const ColorFlowInput& input, BFSTree& tree, Node start) {
  require_consistent(state, input, tree);
  extend_search(state, input, tree, start);
}

void extend_search(const State& state, const ColorFlowInput& input, BFSTree& tree, Node start) {
  Search<false>(state, input, tree).run(start);
}

void prepare_flow_tree(BFSTree& tree, const State& state, const ColorFlowInput& input) {
  reset_tree(tree, input);
  for (std::size_t i = 0; i < tree.centers.size(); ++i) {
    if (checked_at(state.source_to_center, i)) fail("A flow starts with every position unused");
    tree.centers[i] = kSource;
  }
}

void extend_flow_search(const State& state, const ColorFlowInput& input, BFSTree& tree,
                        Node start) {
  Search<true>(state, input, tree).run(start);
}

bool candidate_reached(const State& state, const ColorFlowInput& input, const BFSTree& tree,
                       LocalPoint p) {
  return tree.candidates[p] || (state.point_covered_by[p] != kNotCovered &&
                                tree.color_expanded[input.point_colors[p]]);
}

}  // namespace lomvar::color_flow
