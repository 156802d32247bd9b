// The assignment flow network of the private assignment search.
//
// Problem. Points p and open centers c = 0..i are joined by the edges that are
// currently present. An assignment gives every point at most one center it has an edge
// to and every center at most L points; its value `flow` is the number of assigned
// points. The network is source → point (capacity 1) → center (one arc per present
// edge) → sink (capacity L), and an assignment is an integral flow of it. The state is
// kept at a maximum flow while edges are added and removed one at a time.
//
// Residual graph on centers. c → d when some point assigned to c has an edge to d: the
// point can move from c to d. A center with fewer than L points is a root. An unassigned
// point with an edge to c augments the flow exactly when c reaches a root, and the path
// is "assign p to c, then move one point along each arc of the way". `reachability`
// stores a breadth-first forest of this graph toward the roots: reachability[c] is c for
// a root, otherwise the next center on a path to a root, or none.
//
// Lazy queues. reassign[c][d] holds the candidates for the arc c → d and unassigned[c]
// the unassigned points with an edge to c. They may hold stale entries (the point has
// moved or the edge is gone); an entry is trusted only after the cleaning step has
// checked it at the front. What makes the forest and the augmentation exact is that the
// queues are complete:
//   - every point q assigned to c with a present edge to another open center d is a live
//     entry of reassign[c][d];
//   - every unassigned point q with a present edge to an open center d is a live entry
//     of unassigned[d].
// Every change of a point's state therefore queues it under each of its present edges:
// a point that becomes assigned to c (by an augmentation or by moving along an arc) goes
// into reassign[c][d] for every other open d it has an edge to, and a point that loses
// its center through `remove_edge` goes into unassigned[d] for every such d. A new edge
// queues its point once more.
//
// Maximality. Adding one edge raises the maximum flow by at most one and removing one
// lowers it by at most one, so one augmentation after each change restores a maximum
// flow: `add_edge` and `remove_edge` keep `flow` equal to the maximum over the present
// edges after every call.
//
// Invariants after every public operation (checked by `check_invariants`):
//   - flow = number of assigned points = sum of assigned_count;
//   - assigned_count[c] ≤ L for every c;
//   - an assigned point's edge to its center is present;
//   - reachability[c] = c exactly for the centers with fewer than L points (none when L
//     is 0); any other link leads to a center that again has a link, and every chain
//     ends at a root;
//   - the bit of arc c → d in reassign_held is set exactly when reassign[c][d] holds an
//     entry;
//   - a set bit of reassign_live (unassigned_live) marks a queue whose front is live;
//   - bit c of unlinked is set exactly when reachability[c] is none.
//
// Known fronts. Checking a front reads the point's entry and presence bit, at a random
// place among n points; the forest is rebuilt after every augmentation and checks the
// front of every arc it meets. A front found live stays live until its point moves away
// from the queue's center (for an unassigned queue: until the point is assigned) or an
// edge is removed, so it is marked and not read again until then. The marks only skip
// reads whose answer is known: every queue holds the same entries as without them.
//
// Cost. An edge change is a constant number of queue appends per present edge of the
// points that change state, plus one augmentation attempt; an augmentation walks at
// most i+1 links and is followed by a rebuild of the forest, which looks at each of the
// (i+1)² queues that holds entries at most once and passes over the empty ones 64 at a
// time (cleaning is amortised over the entries it drops).
//
// Indices. `I` is the compact index type of a run (32-bit when n and k fit, else
// 64-bit); its largest value is the "none" sentinel of `assignment` and
// `reachability`, so n and k must be below it.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phase2/fifo_queue.hpp"

namespace lomvar::phase2 {

// A point-center edge. Ordered by distance, then center position, then point index;
// comparing a NaN distance is unordered (the selection helpers fail on it). Trivially
// default constructible (no member initialisers), so the k·n edge list is written once,
// by the workers that compute it, instead of being zeroed first; build edges with
// aggregate initialisation.
template <class I>
struct Edge {
  float dist;    // dist(center's point, point)
  I center_idx;  // position of the center in the run's center list
  I point;       // index of the point
  friend std::partial_ordering operator<=>(const Edge&, const Edge&) = default;
  friend bool operator==(const Edge&, const Edge&) = default;
};

template <class I>
struct State {
  static constexpr I kNone = std::numeric_limits<I>::max();

  std::size_t n = 0;  // points
  std::size_t k = 0;  // centers (open or not)
  // Per point: the center it counts for, or kNone.
  std::vector<I> assignment;
  // Number of points with an assignment.
  std::uint64_t flow = 0;
  // reassign[c·k + d]: points assigned to c with an edge to d (lazy, complete).
  std::vector<FifoQueue<I>> reassign;
  // Bit c of row d (words `words` per row) is set exactly when reassign[c][d] holds an
  // entry, live or stale: a search for the arcs into d passes over the empty queues by
  // whole words instead of visiting each.
  std::vector<std::uint64_t> reassign_held;
  std::size_t words = 0;
  // Same layout: bit c of row d set only while the front of reassign[c][d] is a point
  // assigned to c with its edge to d.
  std::vector<std::uint64_t> reassign_live;
  // unassigned[c]: unassigned points with an edge to c (lazy, complete).
  std::vector<FifoQueue<I>> unassigned;
  // Bit c set only while the front of unassigned[c] is an unassigned point with its edge
  // to c.
  std::vector<std::uint64_t> unassigned_live;
  // Per center: itself for a root, else the next center toward a root, or kNone.
  std::vector<I> reachability;
  // Bit c set exactly when reachability[c] is kNone (words `words`): the search for arcs
  // into a center passes over the linked centers by whole words. Written only with
  // reachability, through set_link.
  std::vector<std::uint64_t> unlinked;
  // Per center: the number of points assigned to it.
  std::vector<std::uint64_t> assigned_count;
  // Presence bits, bit p·k + c for the edge between center c and point p: the centers
  // of one point are adjacent bits, which is the order the bookkeeping reads them in.
  std::vector<std::uint64_t> edge_bits;
  // Scratch list of the reachability search; capacity k, so a search never allocates.
  std::vector<I> search;
  // When set, every point whose assignment is written is appended (repeats allowed): the
  // sweep records the assignment of every step from these changes instead of a copy.
  std::vector<I>* touched = nullptr;

  void set_assignment(I p, I c) {
    assignment[p] = c;
    if (touched != nullptr) touched->push_back(p);
  }

  // Fetches into the cache what add_edge reads of point p's edge to c (its entry and its
  // presence bit), for a caller that knows the edge a few steps ahead. Always inlined: GCC
  // takes a function that only prefetches for one without effects and drops its calls
  // when it is not inlined early.
  [[gnu::always_inline]] void prefetch_edge(std::size_t c, std::size_t p) const {
    __builtin_prefetch(assignment.data() + p);
    __builtin_prefetch(edge_bits.data() + (p * k + c) / 64);
  }

  void set_link(std::size_t c, I link) {
    reachability[c] = link;
    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
    if (link == kNone) {
      unlinked[c / 64] |= bit;
    } else {
      unlinked[c / 64] &= ~bit;
    }
  }

  bool has_edge(std::size_t c, std::size_t p) const {
    const std::size_t bit = p * k + c;
    return (edge_bits[bit / 64] >> (bit % 64)) & 1u;
  }
  FifoQueue<I>& reassign_queue(std::size_t c, std::size_t d) { return reassign[c * k + d]; }
  const FifoQueue<I>& reassign_queue(std::size_t c, std::size_t d) const {
    return reassign[c * k + d];
  }

  // Appends q to reassign[c][d] and marks the queue as holding entries.
  void push_reassign(std::size_t c, std::size_t d, I q) {
    reassign[c * k + d].push(q);
    reassign_held[d * words + c / 64] |= std::uint64_t{1} << (c % 64);
  }
  // Takes the front of reassign[c][d] (which must hold an entry).
  I pop_reassign(std::size_t c, std::size_t d) {
    FifoQueue<I>& queue = reassign[c * k + d];
    const I q = queue.pop();
    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
    reassign_live[d * words + c / 64] &= ~bit;
    if (queue.empty()) reassign_held[d * words + c / 64] &= ~bit;
    return q;
  }

  bool reassign_front_live(std::size_t c, std::size_t d) const {
    return (reassign_live[d * words + c / 64] >> (c % 64)) & 1u;
  }
  bool unassigned_front_live(std::size_t c) const {
    return (unassigned_live[c / 64] >> (c % 64)) & 1u;
  }
  // Forgets every known front (after a removed edge).
  void forget_live_fronts() {
    std::fill(reassign_live.begin(), reassign_live.end(), 0);
    std::fill(unassigned_live.begin(), unassigned_live.end(), 0);
  }

  // Drop stale entries from the front: of reassign[c][d] until the front point is
  // assigned to c and has its edge to d; of unassigned[c] until the front point is
  // unassigned and has its edge to c.
  void clean_reassign(std::size_t c, std::size_t d);
  void clean_unassigned(std::size_t c);
};

// Calls f(d) for every center d ≤ i whose edge to point p is present, ascending (a word of
// presence bits at a time).
template <class I, class F>
void for_each_edge_of(const State<I>& state, std::size_t p, std::size_t i, F f) {
  const std::size_t begin = p * state.k;
  const std::size_t end = begin + i + 1;
  for (std::size_t w = begin / 64; w * 64 < end; ++w) {
    const std::size_t low = w * 64;
    std::uint64_t word = state.edge_bits[w];
    if (low < begin) word &= ~std::uint64_t{0} << (begin - low);
    if (end - low < 64) word &= (std::uint64_t{1} << (end - low)) - 1;
    for (; word != 0; word &= word - 1) {
      f(low + static_cast<std::size_t>(std::countr_zero(word)) - begin);
    }
  }
}

// A fresh state for n points and k centers: nothing assigned, no edge present, every
// queue empty, reachability[c] = c (none for all c when L is 0). Fails when n or k does
// not fit below the sentinel of I.
template <class I>
State<I> initialize_state(std::size_t n, std::size_t k, bool privacy_bound_is_zero);

// At most one augmentation, from the lowest open center that has an unassigned point
// and a link; rebuilds the forest after it. Returns whether the flow grew.
template <class I>
bool augment_flow(std::uint64_t privacy_bound, std::size_t i, State<I>& state);

// The new arc c2 → c (c2 without a link, c with one) links c2 to c: the search goes on
// from c2, and one augmentation follows.
template <class I>
void link_and_augment(std::size_t c2, std::size_t c, std::size_t i, std::uint64_t privacy_bound,
                      State<I>& state);

// Fails unless i and the edge's point are inside the state.
template <class I>
void check_edge_indices(const State<I>& state, const Edge<I>& edge, std::size_t i) {
  if (i >= state.k) [[unlikely]] fail_index(state.k, i);
  if (edge.point >= state.n) [[unlikely]] fail_index(state.n, edge.point);
}

// Centers 0..i are open (i < k; callers never lower i during a run). An edge whose
// center is above i changes nothing at all. Both keep the flow at its maximum.
//
// add_edge is inline: the sweep calls it for every edge it reads, and in most calls the
// point is already assigned and the new arc links nothing, so the call is a presence bit
// and one queue append.
template <class I>
inline void add_edge(const Edge<I>& edge, std::size_t i, std::uint64_t privacy_bound,
                     State<I>& state) {
  const std::size_t c = edge.center_idx;
  if (c > i) return;
  check_edge_indices(state, edge, i);
  const std::size_t p = edge.point;
  const std::size_t bit = p * state.k + c;
  state.edge_bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
  // The flow was maximal before the edge, so an augmenting path now has to use it: from p
  // itself when p is unassigned (possible only when c reaches a root), or from a center
  // that the new arc c2 → c has just linked to a root. In every other case there is no
  // augmenting path and the search for one is skipped: it would find none. The only other
  // effect of the search is dropping stale entries from the fronts of queues of unassigned
  // points; in a run that only adds edges (the sweep) no such entry becomes live again, since
  // only `remove_edge` unassigns a point, so skipping changes no result there. After a
  // removal a kept entry may be live again; taking that point is as valid an augmentation.
  const I c2 = state.assignment[p];
  if (c2 != State<I>::kNone) {
    // An arc into the own center would never be followed.
    if (c2 == c) return;
    state.push_reassign(c2, c, edge.point);
    if (state.reachability[c2] == State<I>::kNone && state.reachability[c] != State<I>::kNone)
        [[unlikely]] {
      link_and_augment(c2, c, i, privacy_bound, state);
    }
    return;
  }
  state.unassigned[c].push(edge.point);
  if (state.reachability[c] != State<I>::kNone) augment_flow(privacy_bound, i, state);
}

template <class I>
void remove_edge(const Edge<I>& edge, std::size_t i, std::uint64_t privacy_bound,
                 State<I>& state);

// The breadth-first search toward the given centers, which must already have a link:
// every open center without a link that has a live arc into a found center gets a link
// to the first such center found. Centers found earlier keep their links.
template <class I>
void update_reachability(std::span<const I> work_list, std::size_t i, State<I>& state);

// Recomputes the whole forest from the roots (the centers below L points).
template <class I>
void rebuild_reachability(std::size_t i, std::uint64_t privacy_bound, State<I>& state);

// The first violated invariant (see the header), or none. O(n + k²).
template <class I>
std::optional<std::string> check_invariants(const State<I>& state, std::uint64_t privacy_bound);

}  // namespace lomvar::phase2
