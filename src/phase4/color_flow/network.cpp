/*
 * Keeps the flow and the search tree of one color flow network in step with their input: sizing
 * and resetting them, changing which position covers a point, recording and clearing parents, and
 * testing the result. reset_state and reset_tree size the vectors, so they come before cover and
 * set_parent, which index into them. Changes to a point's position go through cover, because the
 * sorted covering segments repeat what point_covered_by says and both must move together. In the
 * same way set_parent lists the slots it fills, and clear_tree empties the listed ones.
 * check_invariants recomputes the derived values from scratch and compares.
 */
#include "phase4/color_flow/network.hpp"

#include <algorithm>

#include "space/space.hpp"
#include "utilities/error.hpp"

namespace lomvar::color_flow {

// The threshold is a count of available edges, so the last available one has rank available - 1.
// Zero is answered first because the unsigned subtraction would wrap around.
float current_dist(const State& state, const ColorFlowInput& input) {
  if (state.available == 0) return kMinF32;
  return checked_at(input.edges, state.available - 1)->dist;
}

namespace {

// Tree is BFSTree or const BFSTree.
template <class Tree>
auto& slot_of(Tree& tree, Node node) {
  // Template deduction carries the constness of the tree into the returned reference, so both slot
  // overloads share this switch. Source and ChosenPoints leave it by break and end in the failure
  // below, since neither has a place to store a parent.
  switch (node.kind) {
    case NodeKind::Hub: return tree.hub;
    case NodeKind::Center: return checked_at(tree.centers, node.index);
    case NodeKind::Candidate: return checked_at(tree.candidates, node.index);
    case NodeKind::Color: return checked_at(tree.colors, node.index);
    case NodeKind::Collector: return tree.collector;
    case NodeKind::Sink: return tree.sink;
    case NodeKind::Source:
    case NodeKind::ChosenPoints: break;
  }
  fail("The source has no parent slot");
}

}  // namespace

Parent& slot(BFSTree& tree, Node node) { return slot_of(tree, node); }

const Parent& slot(const BFSTree& tree, Node node) { return slot_of(tree, node); }

void reset_state(State& state, const ColorFlowInput& input) {
  const std::uint64_t positions = input.j + 1;
  // The starting flow runs Source, Hub, Sink, so it is bounded by both arcs: lower_sum on the
  // first and j + 1 on the second. With lower_sum 3 and j = 4 there are 5 positions and m0 is 3.
  // The same m0 goes into flow, source_to_hub and hub_to_sink, which keeps the Hub balanced.
  const std::uint64_t m0 = std::min(input.lower_sum, positions);
  state.available = 0;
  state.flow = m0;
  state.source_to_center.assign(positions, 0);
  state.source_to_hub = m0;
  state.hub_to_center.assign(positions, 0);
  state.point_covered_by.assign(input.point_count, kNotCovered);
  state.color_to_collector.assign(input.color_count, 0);
  state.collector_to_hub = 0;
  state.color_to_sink.assign(input.color_count, 0);
  state.hub_to_sink = m0;
  state.covering.assign(input.point_count, ListEdge{});
  state.covering_count.assign(input.color_count, 0);
}

namespace {

// The edge (i, p); it must exist.
ListEdge edge_between(const ColorFlowInput& input, LocalPoint p, Position i) {
  if (p >= input.point_lists.size()) fail_index(input.point_lists.size(), p);
  // Looks through the edges of the point, not those of the position, so the cost is the length of
  // that one list. Availability is not tested here.
  for (const ListEdge& e : input.point_lists[p]) {
    if (e.center == i) return e;
  }
  fail_missing("the edge between a point and the position covering it");
}

}  // namespace

// Moves a point in two steps: its old edge leaves the color's segment, then the new one is
// inserted by rank. Both happen in the same segment because a point keeps its color. Only
// point_covered_by and the covering data change; the flow counters of the arcs around the point
// are left to the caller, and check_invariants holds only once they agree again.
void cover(State& state, const ColorFlowInput& input, LocalPoint p, Position i) {
  Position& covered_by = checked_at(state.point_covered_by, p);
  const LocalColor c = checked_at(input.point_colors, p);
  ListEdge* const segment = state.covering.data() + input.color_points[c];
  std::uint32_t& count = state.covering_count[c];
  if (covered_by != kNotCovered) {
    ListEdge* const end = segment + count;
    // The search is by point because the old edge's rank is not stored in point_covered_by. A
    // chosen point has exactly one entry in its segment, so the first match is the right one.
    ListEdge* const at =
        std::find_if(segment, end, [&](const ListEdge& e) { return e.point == p; });
    if (at == end) fail_missing("the covering edge of a chosen point");
    // Closing the gap by shifting keeps the ranks ascending: removing 5 from 2, 5, 9 leaves 2, 9.
    std::copy(at + 1, end, at);
    --count;
  }
  covered_by = i;
  // A point that is given up needs no new entry; its old one is already gone.
  if (i == kNotCovered) return;
  const ListEdge edge = edge_between(input, p, i);
  // Checked before anything is shifted, as one entry too many would spill into the next color's
  // segment.
  if (count >= input.color_points[c + 1] - input.color_points[c]) {
    fail("A color has more chosen points than points");
  }
  ListEdge* const end = segment + count;
  // The segment is ascending by rank: the first entry of a larger rank.
  ListEdge* const at = std::upper_bound(
      segment, end, edge.rank, [](EdgeRank rank, const ListEdge& e) { return rank < e.rank; });
  // Copies from the back because source and destination overlap by all but one entry; a forward
  // copy would overwrite entries before moving them. Inserting rank 5 into 2, 9 moves 9 one place
  // right and gives 2, 5, 9.
  std::copy_backward(at, end, end + 1);
  *at = edge;
  ++count;
}

void rebuild_covering(State& state, const ColorFlowInput& input) {
  std::vector<Position> chosen(state.point_covered_by.size(), kNotCovered);
  // After the swap every point counts as not covered, so cover skips its removal step and does not
  // look for old edges in the segments emptied below.
  std::swap(chosen, state.point_covered_by);
  state.covering.assign(input.point_count, ListEdge{});
  state.covering_count.assign(input.color_count, 0);
  for (LocalPoint p = 0; p < chosen.size(); ++p) {
    if (chosen[p] != kNotCovered) cover(state, input, p, chosen[p]);
  }
}

void reset_tree(BFSTree& tree, const ColorFlowInput& input) {
  tree.hub.reset();
  tree.collector.reset();
  tree.sink.reset();
  tree.centers.assign(input.j + 1, std::nullopt);
  tree.candidates.assign(input.point_count, std::nullopt);
  tree.colors.assign(input.color_count, std::nullopt);
  tree.color_expanded.assign(input.color_count, 0);
  // Rounds up to whole 64-bit words: 64 positions need one word, 65 need two.
  tree.active_centers.assign((input.j + 1 + 63) / 64, 0);
  tree.touched.clear();
  // One search enqueues every node at most once, plus its start.
  const std::size_t nodes = 4 + tree.centers.size() + tree.candidates.size() + tree.colors.size();
  tree.touched.reserve(nodes);
  tree.queue.clear();
  tree.queue.reserve(nodes);
}

void set_parent(BFSTree& tree, Node node, Node parent) {
  Parent& target = slot(tree, node);
  const bool listed = node.kind == NodeKind::Center || node.kind == NodeKind::Candidate ||
                      node.kind == NodeKind::Color;
  // Tested before the assignment, so a slot that gets a second parent is not listed twice. Hub,
  // Collector and Sink are left out because clear_tree resets them every time.
  if (!target && listed) tree.touched.push_back(node);
  target = parent;
}

// Compares sizes only; the contents of the vectors are not looked at. The null test comes first
// because the next one reads through the pointer.
void require_consistent(const State& state, const ColorFlowInput& input, const BFSTree& tree) {
  const std::uint64_t positions = input.j + 1;
  if (input.opening_list == nullptr) fail_missing("the opening list of the color flow");
  if (input.opening_list->openings.size() < positions) {
    fail_index(input.opening_list->openings.size(), input.j);
  }
  const bool sized =
      state.source_to_center.size() == positions && state.hub_to_center.size() == positions &&
      state.point_covered_by.size() == input.point_count &&
      state.color_to_collector.size() == input.color_count &&
      state.color_to_sink.size() == input.color_count && tree.centers.size() == positions &&
      tree.candidates.size() == input.point_count && tree.colors.size() == input.color_count &&
      input.center_lists.size() == positions && input.point_lists.size() == input.point_count &&
      input.color_lists.size() == input.color_count &&
      input.point_colors.size() == input.point_count && input.lowers.size() == input.color_count &&
      input.uppers.size() == input.color_count && input.local_edges.size() == input.edges.size() &&
      input.color_points.size() == input.color_count + 1 &&
      state.covering.size() == input.point_count &&
      state.covering_count.size() == input.color_count;
  if (!sized) fail("The color flow state does not match its input");
}

// A parent written straight into a slot without being listed survives this call, and
// active_centers is left as it is.
void clear_tree(BFSTree& tree) {
  for (const Node node : tree.touched) {
    switch (node.kind) {
      case NodeKind::Center: tree.centers[node.index].reset(); break;
      case NodeKind::Candidate: tree.candidates[node.index].reset(); break;
      case NodeKind::Color:
        tree.colors[node.index].reset();
        // Sized by reset_tree; a tree set up by hand may lack it and never marks a color.
        if (node.index < tree.color_expanded.size()) tree.color_expanded[node.index] = 0;
        break;
      default: fail("Only per-key slots are listed as touched");
    }
  }
  tree.touched.clear();
  tree.hub.reset();
  tree.collector.reset();
  tree.sink.reset();
}

namespace {

std::string arc_text(const std::string& arc, std::uint64_t flow, std::uint64_t capacity) {
  return arc + " carries " + std::to_string(flow) + " over its capacity " +
         std::to_string(capacity);
}

std::string balance_text(const std::string& node, std::uint64_t in, std::uint64_t out) {
  return node + " receives " + std::to_string(in) + " but sends " + std::to_string(out);
}

}  // namespace

// The size tests come first because the later loops index without bounds checks. Then follow arc
// capacities, conservation at each node, the flow value, and last the covering segments. The first
// violation found is returned.
std::optional<std::string> check_invariants(const State& state, const ColorFlowInput& input) {
  const std::uint64_t positions = input.j + 1;
  if (input.opening_list == nullptr) return "no opening list";
  const auto& openings = input.opening_list->openings;
  if (openings.size() < positions) return "the opening list is shorter than j + 1";
  if (state.source_to_center.size() != positions || state.hub_to_center.size() != positions ||
      state.point_covered_by.size() != input.point_count ||
      state.color_to_collector.size() != input.color_count ||
      state.color_to_sink.size() != input.color_count) {
    return "the state is not sized for the input";
  }
  if (state.available > input.edges.size()) return "more edges available than exist";
  if (state.covering.size() != input.point_count ||
      state.covering_count.size() != input.color_count) {
    return "the covering edges are not sized for the input";
  }

  if (state.source_to_hub > input.lower_sum) {
    return arc_text("Source -> Hub", state.source_to_hub, input.lower_sum);
  }
  if (state.hub_to_sink > positions) return arc_text("Hub -> Sink", state.hub_to_sink, positions);
  if (state.collector_to_hub > input.k - input.lower_sum) {
    return arc_text("Collector -> Hub", state.collector_to_hub, input.k - input.lower_sum);
  }

  // Tallied from point_covered_by: chosen_for is what each Center sends out, chosen_of_color what
  // each Color receives. Both are compared below with the counters stored for the neighboring
  // arcs.
  std::vector<std::uint64_t> chosen_for(positions, 0);
  std::vector<std::uint64_t> chosen_of_color(input.color_count, 0);
  for (std::uint64_t p = 0; p < input.point_count; ++p) {
    const Position i = state.point_covered_by[p];
    if (i == kNotCovered) continue;
    if (i >= positions) return "point " + std::to_string(p) + " is covered by a missing position";
    bool edge_available = false;
    for (const ListEdge& e : input.point_lists[p]) {
      // Ranks start at 0, so with available at 4 the edges 0 to 3 qualify.
      if (e.center == i && e.rank < state.available) edge_available = true;
    }
    if (!edge_available) {
      return "point " + std::to_string(p) + " is covered without an available edge";
    }
    ++chosen_for[i];
    ++chosen_of_color[input.point_colors[p]];
  }

  std::uint64_t out_of_source = state.source_to_hub;
  std::uint64_t hub_out = state.hub_to_sink;
  for (std::uint64_t i = 0; i < positions; ++i) {
    const std::string name = "Center " + std::to_string(i);
    // One unit can come straight from the Source, the rest through the Hub. With openings[i] at 3,
    // the Hub may send 2, and the Center covers at most 3 points.
    if (state.hub_to_center[i] > openings[i] - 1) {
      return arc_text("Hub -> " + name, state.hub_to_center[i], openings[i] - 1);
    }
    const std::uint64_t in = (state.source_to_center[i] ? 1 : 0) + state.hub_to_center[i];
    if (in != chosen_for[i]) return balance_text(name, in, chosen_for[i]);
    out_of_source += state.source_to_center[i] ? 1 : 0;
    hub_out += state.hub_to_center[i];
  }
  std::uint64_t into_sink = state.hub_to_sink;
  std::uint64_t into_collector = 0;
  for (std::uint64_t c = 0; c < input.color_count; ++c) {
    const std::string name = "Color " + std::to_string(c);
    if (state.color_to_sink[c] > input.lowers[c]) {
      return arc_text(name + " -> Sink", state.color_to_sink[c], input.lowers[c]);
    }
    // With lowers 1 and uppers 3 the room is 2, so a color with 3 chosen points sends 1 to the
    // Sink and 2 to the Collector.
    const std::uint64_t room = input.uppers[c] - input.lowers[c];
    if (state.color_to_collector[c] > room) {
      return arc_text(name + " -> Collector", state.color_to_collector[c], room);
    }
    const std::uint64_t out = state.color_to_sink[c] + state.color_to_collector[c];
    if (chosen_of_color[c] != out) return balance_text(name, chosen_of_color[c], out);
    into_sink += state.color_to_sink[c];
    into_collector += state.color_to_collector[c];
  }
  if (into_collector != state.collector_to_hub) {
    return balance_text("Collector", into_collector, state.collector_to_hub);
  }
  // The Hub's inflow is complete here, while hub_out was gathered from the Sink arc and the loop
  // over the Centers.
  const std::uint64_t hub_in = state.source_to_hub + state.collector_to_hub;
  if (hub_in != hub_out) return balance_text("Hub", hub_in, hub_out);
  if (out_of_source != state.flow) {
    return balance_text("Source (flow value)", state.flow, out_of_source);
  }
  if (into_sink != state.flow) return balance_text("Sink (flow value)", into_sink, state.flow);

  // Rebuilds on a copy, since the state under test must not change.
  State derived = state;
  rebuild_covering(derived, input);
  for (std::uint64_t c = 0; c < input.color_count; ++c) {
    const std::uint32_t from = input.color_points[c];
    const auto same_edge = [](const ListEdge& a, const ListEdge& b) {
      return a.rank == b.rank && a.center == b.center && a.point == b.point;
    };
    const auto begin = state.covering.begin() + from;
    // Counts are compared first, so std::equal then runs over ranges of equal length. Entries are
    // matched in order, so a segment with the right edges in the wrong order is reported too.
    const bool same = derived.covering_count[c] == state.covering_count[c] &&
                      std::equal(begin, begin + state.covering_count[c],
                                 derived.covering.begin() + from, same_edge);
    if (!same) return "the covering edges of Color " + std::to_string(c) + " are out of step";
  }
  return std::nullopt;
}

}  // namespace lomvar::color_flow
