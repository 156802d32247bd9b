// The color flow network of one clustering C_j and one opening list, its flow and the
// search tree of its augmenting-path search.
//
// New centers are chosen by a flow with lower bounds, rewritten as a plain maximum flow
// from Source to Sink. Hub plays the source and Collector the sink of the bounded
// problem:
//
//   arc                        capacity                      flow held in
//   Source -> Hub              lower_sum                     source_to_hub
//   Source -> Center i         1                             source_to_center[i]
//   Hub -> Center i            openings[i] - 1 (unsigned: an entry of 0 leaves no limit)
//                                                            hub_to_center[i]
//   Center i -> Candidate p    1, for an available edge (i, point of p)
//                                                            point_covered_by[p] == i
//   Candidate p -> its Color   1                             point_covered_by[p] present
//   Color c -> Sink            lowers[c]                     color_to_sink[c]
//   Color c -> Collector       uppers[c] - lowers[c]         color_to_collector[c]
//   Collector -> Hub           k - lower_sum                 collector_to_hub
//   Hub -> Sink                j + 1                         hub_to_sink
//
// The bounded arcs are Hub -> Center i with [1, openings[i]], Color c -> Collector with
// [a_c, b_c] and Collector -> Hub with [lower_sum, k]. A choice of new centers meeting
// all of them exists exactly when the maximum flow reaches j + 1 + lower_sum.
//
// Edges are named by their rank in `ColorFlowInput::edges` (the ascending ColorEdge
// order). The flow threshold is a rank: an edge is available when its rank is below
// `State::available`, which is the same as "not greater than the current edge". Every
// per-key edge list is ascending by rank, so its available edges are a prefix.
//
// Everything here belongs to one phase-4 task and is used by one thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datastructures/opening_list.hpp"
#include "phase4/neighborhood.hpp"

namespace lomvar::color_flow {

using EdgeRank = std::uint32_t;    // position in ColorFlowInput::edges
using LocalPoint = std::uint32_t;  // local point number, 0..point_count-1
using LocalColor = std::uint32_t;  // local color number, 0..color_count-1
using Position = std::uint32_t;    // center position, 0..j

// The two local ends of one edge, by rank.
struct LocalEdge {
  Position center = 0;
  LocalPoint point = 0;
};

// An entry of a per-key edge list: the edge's rank and its two local ends, so that a
// search reads a list without looking anything up.
struct ListEdge {
  EdgeRank rank = 0;
  Position center = 0;
  LocalPoint point = 0;
};

// Lists of edges, one per key, each ascending by rank, stored back to back.
struct EdgeLists {
  std::vector<std::uint32_t> offsets{0};  // list key is entries[offsets[key] .. offsets[key+1])
  std::vector<ListEdge> entries;

  std::size_t size() const { return offsets.size() - 1; }
  std::span<const ListEdge> operator[](std::size_t key) const {
    return {entries.data() + offsets[key], entries.data() + offsets[key + 1]};
  }
};

// The read-only inputs of the color flows of one clustering C_j. All fields but
// `opening_list` are fixed for the clustering; the opening list changes per flow.
struct ColorFlowInput {
  // Neighborhoods 0..j in ascending ColorEdge order, or a prefix of them (see
  // shift_centers.hpp).
  std::vector<const ColorEdge*> edges;
  std::vector<LocalEdge> local_edges;   // per rank: its center and local point
  std::uint64_t k = 0;
  std::uint64_t j = 0;
  std::uint64_t point_count = 0;
  std::uint64_t color_count = 0;
  std::uint64_t lower_sum = 0;           // Σ lower over all entries of rep_intervals
  std::vector<std::uint64_t> lowers;     // per local color: a, 0 without interval
  std::vector<std::uint64_t> uppers;     // per local color: b, max without interval
  std::vector<LocalColor> point_colors;  // per local point
  // Segment c of State::covering starts at color_points[c]; it has room for every local
  // point of color c. color_count + 1 entries.
  std::vector<std::uint32_t> color_points;
  EdgeLists center_lists;                // per position 0..j: its neighborhood's ranks
  EdgeLists color_lists;                 // per local color
  EdgeLists point_lists;                 // per local point
  const OpeningList* opening_list = nullptr;  // openings[0..j] and forrest_radius
};

// ChosenPoints is no node of the network: it stands in a search's queue for the chosen
// points of one Color, all reached by that Color's expansion (see extend_flow_search).
enum class NodeKind : std::uint8_t {
  Source, Hub, Center, Candidate, Color, Collector, Sink, ChosenPoints
};

// A node; `index` is the position, local point or local color for Center, Candidate and
// Color and 0 for the others.
struct Node {
  NodeKind kind = NodeKind::Source;
  std::uint32_t index = 0;
  friend bool operator==(Node, Node) = default;
};

inline constexpr Node kSource{NodeKind::Source, 0};
inline constexpr Node kHub{NodeKind::Hub, 0};
inline constexpr Node kCollector{NodeKind::Collector, 0};
inline constexpr Node kSink{NodeKind::Sink, 0};

// point_covered_by entry of a point that is not chosen.
inline constexpr Position kNotCovered = std::numeric_limits<Position>::max();

// The flow. Invariants (check_invariants): every arc's flow is within its capacity, flow
// is conserved at every node but Source and Sink, `flow` is what leaves the Source and
// what enters the Sink, and a covered point's edge to its position is available.
struct State {
  EdgeRank available = 0;  // edges of rank below this are available; only grows
  std::uint64_t flow = 0;
  std::vector<char> source_to_center;            // per position: 1 when the arc is used
  std::uint64_t source_to_hub = 0;
  std::vector<std::uint64_t> hub_to_center;      // per position
  std::vector<Position> point_covered_by;        // per local point, kNotCovered = absent
  std::vector<std::uint64_t> color_to_collector; // per local color
  std::uint64_t collector_to_hub = 0;
  std::vector<std::uint64_t> color_to_sink;      // per local color
  std::uint64_t hub_to_sink = 0;
  // Derived from point_covered_by: per local color c, the edges through which its chosen
  // points are covered, ascending by rank, in covering[color_points[c] ..
  // color_points[c] + covering_count[c]). A Color reaches its chosen points through them
  // without reading its whole edge list.
  std::vector<ListEdge> covering;
  std::vector<std::uint32_t> covering_count;  // per local color
};

// The threshold as a distance: the dist of the last available edge, or the lowest
// finite float while no edge is available.
float current_dist(const State& state, const ColorFlowInput& input);

// Gives point p the position i (kNotCovered: none), keeping `covering` in step. The
// edge (i, p) must exist.
void cover(State& state, const ColorFlowInput& input, LocalPoint p, Position i);

// Recomputes `covering` from point_covered_by (for states set up by hand).
void rebuild_covering(State& state, const ColorFlowInput& input);

// A parent slot; absent = the node is not reached.
using Parent = std::optional<Node>;

// The tree of one augmenting-path search, rooted at the Source (which has no slot). A
// node is visited when its slot holds a parent. `touched` lists every Center, Candidate
// and Color whose slot was set since the tree was last cleared, so clearing costs only
// what a search touched. `queue` is the search's scratch; both keep their capacity.
struct BFSTree {
  Parent hub;
  std::vector<Parent> centers;     // per position
  std::vector<Parent> candidates;  // per local point
  std::vector<Parent> colors;      // per local color
  Parent collector;
  Parent sink;  // present = an augmenting path was found
  std::vector<Node> touched;
  std::vector<Node> queue;
  // Used only by the searches of the flow loop (extend_flow_search): per local color,
  // whether it has been expanded since the tree was cleared (its chosen points without a
  // parent of their own then have it as parent), and bit i of word i / 64 set exactly
  // when position i is unused (source_to_center[i] == 0) and has an available edge.
  std::vector<char> color_expanded;
  std::vector<std::uint64_t> active_centers;
};

// The slot of a node other than the Source.
Parent& slot(BFSTree& tree, Node node);
const Parent& slot(const BFSTree& tree, Node node);

// The starting state: no edge available, m0 = min(lower_sum, j + 1) units routed along
// Source, Hub, Sink, everything else empty. Reuses the vectors' storage.
void reset_state(State& state, const ColorFlowInput& input);

// Sizes the tree for the input with every slot absent. Reuses the vectors' storage.
void reset_tree(BFSTree& tree, const ColorFlowInput& input);

// Gives `node` (not the Source) the parent `parent`, listing it for clear_tree.
void set_parent(BFSTree& tree, Node node, Node parent);

// Makes every slot absent again, in time proportional to what was set.
void clear_tree(BFSTree& tree);

// Fails with an InternalError unless state, tree and opening list are sized for the
// input. Constant time.
void require_consistent(const State& state, const ColorFlowInput& input, const BFSTree& tree);

// nullopt when the state meets its invariants, else a description of the first broken
// one. Linear in the size of the network; meant for tests.
std::optional<std::string> check_invariants(const State& state, const ColorFlowInput& input);

}  // namespace lomvar::color_flow
