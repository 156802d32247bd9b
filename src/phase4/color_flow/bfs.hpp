// Breadth-first search for an augmenting path in the residual color flow network.
//
// The search extends a tree: it starts at one node and gives every unvisited node it
// reaches the node it was reached from as parent. Forward arcs are followed while they
// have room, backward arcs (Hub from Center, Center from Candidate, Candidate from Color,
// Color from Collector, Collector from Hub) while they carry flow; nothing leads back to
// the Source or out of the Sink. The search stops at once when it gives the Sink a
// parent; when the Sink already had one, it runs until its queue is empty and leaves the
// Sink's parent alone.
//
// Expansion, in this order per node kind (i a position, p a local point, c a color):
//   Source:    Hub when source_to_hub < lower_sum; every Center i with
//              source_to_center[i] unused. Neither slot is looked at.
//   Hub:       Sink when hub_to_sink < j + 1 (ends the search); Collector when
//              collector_to_hub > 0; Center i when hub_to_center[i] < openings[i] - 1.
//   Center i:  Hub when hub_to_center[i] > 0; Candidate p for each available edge of
//              neighborhood i whose point is not covered by i.
//   Candidate: its Color when p is not covered; else the Center that covers p (through
//              p's edge to it, available since p was chosen through it).
//   Color c:   Sink when color_to_sink[c] < lowers[c] (ends the search); Collector when
//              color_to_collector[c] < uppers[c] - lowers[c]; every chosen point of
//              color c, in ascending order of the edge it is chosen through.
//   Collector: Hub when collector_to_hub < k - lower_sum; Color c when
//              color_to_collector[c] > 0.
// Only unvisited targets are taken, except from the Source. With the queue order, the
// fixed loop orders and the ascending edge lists, the parent of every node is
// deterministic. Each node is enqueued at most once per search, and a position's edge
// list is read only up to its first unavailable edge, so a search costs time linear in
// the nodes it meets and the available edges of the positions it expands. It allocates
// nothing: the queue and the list of touched slots keep the capacity that reset_tree
// gave them.
#pragma once

#include "phase4/color_flow/network.hpp"

namespace lomvar::color_flow {

// Extends `tree` by a search from `start`: the Source on a cleared tree, or a Candidate
// that has just been given its parent. Success is read from `tree.sink`. Taking the Sink
// from the queue fails with "The sink should never enter the queue.".
void bfs(const State& state, const ColorFlowInput& input, BFSTree& tree, Node start);

// bfs without its constant-time consistency check (require_consistent), for a caller
// that made the check once for many searches.
void extend_search(const State& state, const ColorFlowInput& input, BFSTree& tree, Node start);

// The searches of the flow loop find the same augmenting paths as extend_search, in time
// independent of j when little is reachable. Three things differ, none of them in the
// parent of a node on the path to the Sink:
//   - unused positions keep the Source as parent between searches (a search from the
//     Source gives it to them anyway), unlisted in `touched`, and the Source enqueues
//     only those in `active_centers`: an unused position carries no flow from the Hub, so
//     without an available edge its expansion reaches nothing;
//   - a Color's expansion marks it in `color_expanded` and enqueues one ChosenPoints
//     entry instead of its chosen points; they count as reached from then on, and the
//     entry gives them their parent and expands them in the order they would have had;
//   - the search ends when the first node that can send to the Sink (Hub with
//     hub_to_sink < j + 1, Color c with color_to_sink[c] < lowers[c]) is enqueued, with
//     that node as the Sink's parent: it would be the first such node taken from the
//     queue. Nodes enqueued before it are left unexpanded.
// So the tree of a search that reaches the Sink may hold fewer parents; one that does not
// reach it holds the same parents as extend_search's once every ChosenPoints entry is
// expanded, which the search does before it ends. Only valid on trees from
// prepare_flow_tree and states reached from reset_state by augmenting such paths, with
// no Sink parent when a search starts; the caller keeps `active_centers`.
void extend_flow_search(const State& state, const ColorFlowInput& input, BFSTree& tree,
                        Node start);

// reset_tree, then the Source as parent of every position; every position must be unused.
void prepare_flow_tree(BFSTree& tree, const State& state, const ColorFlowInput& input);

// Whether a search of the flow loop has reached Candidate p.
bool candidate_reached(const State& state, const ColorFlowInput& input, const BFSTree& tree,
                       LocalPoint p);

}  // namespace lomvar::color_flow
