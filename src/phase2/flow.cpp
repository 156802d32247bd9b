#include "phase2/flow.hpp"

#include <bit>

#include "utilities/error.hpp"
#include "utilities/system.hpp"

namespace lomvar::phase2 {
namespace {

template <class I>
void set_edge_bit(State<I>& state, std::size_t c, std::size_t p, bool present) {
  const std::size_t bit = p * state.k + c;
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if (present) {
    state.edge_bits[bit / 64] |= mask;
  } else {
    state.edge_bits[bit / 64] &= ~mask;
  }
}

// q has just become assigned to c: it is a candidate to move from c along each of its
// other present edges.
template <class I>
void queue_assigned(State<I>& state, I q, std::size_t c, std::size_t i) {
  for_each_edge_of(state, q, i, [&](std::size_t d) {
    if (d != c) state.push_reassign(c, d, q);
  });
}

// q has just left center c for another (or c is kNone: q was unassigned): a queue of c,
// or an unassigned queue, whose front is q no longer has a live front. q stands only in
// queues toward the centers it has an edge to.
template <class I>
void forget_fronts_of(State<I>& state, I q, std::size_t c, std::size_t i) {
  for_each_edge_of(state, q, i, [&](std::size_t d) {
    if (c == State<I>::kNone) {
      state.unassigned_live[d / 64] &= ~(std::uint64_t{1} << (d % 64));
    } else {
      state.reassign_live[d * state.words + c / 64] &= ~(std::uint64_t{1} << (c % 64));
    }
  });
}

// q has just lost its center: it can be taken by any center it still has an edge to.
template <class I>
void queue_unassigned(State<I>& state, I q, std::size_t i) {
  for_each_edge_of(state, q, i, [&](std::size_t d) { state.unassigned[d].push(q); });
}

// Whether some open center 0..i has no link: otherwise a search can link nothing more.
template <class I>
bool any_open_unlinked(const State<I>& state, std::size_t i) {
  const std::size_t last = i / 64;
  for (std::size_t w = 0; w < last; ++w) {
    if (state.unlinked[w] != 0) return true;
  }
  const std::size_t top = i % 64;
  const std::uint64_t mask = top == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << top) - 1;
  return (state.unlinked[last] & mask) != 0;
}

// Breadth-first over the centers already in state.search (each with a link): links
// every open center without one that has a live arc into the center being expanded.
// It ends early once no open center is left without a link, which skips only the
// expansions that could link none.
template <class I>
void search_from_listed(std::size_t i, State<I>& state) {
  if (!any_open_unlinked(state, i)) return;
  for (std::size_t head = 0; head < state.search.size(); ++head) {
    const std::size_t d = state.search[head];
    // The centers c ≤ i, ascending, whose queue toward d holds entries; the others have no
    // arc into d.
    const std::uint64_t* held = state.reassign_held.data() + d * state.words;
    const std::uint64_t* live = state.reassign_live.data() + d * state.words;
    bool linked = false;
    for (std::size_t w = 0; w * 64 <= i; ++w) {
      // Only the unlinked centers can be linked; a center linked in this word was already
      // passed (they come in ascending order).
      std::uint64_t word = held[w] & state.unlinked[w];
      if (i + 1 - w * 64 < 64) word &= (std::uint64_t{1} << (i + 1 - w * 64)) - 1;
      for (; word != 0; word &= word - 1) {
        const std::size_t c = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
        if (((live[w] >> (c % 64)) & 1u) == 0) {
          state.clean_reassign(c, d);
          if (state.reassign_queue(c, d).empty()) continue;
        }
        state.set_link(c, static_cast<I>(d));
        state.search.push_back(static_cast<I>(c));
        linked = true;
      }
    }
    if (linked && !any_open_unlinked(state, i)) return;
  }
}

}  // namespace

// Entries ahead of the one being checked whose point is fetched into the cache: a queue
// runs through many stale entries at once, each of a random point.
constexpr std::size_t kCleanAhead = 6;

template <class I>
void State<I>::clean_reassign(std::size_t c, std::size_t d) {
  if (reassign_front_live(c, d)) return;
  FifoQueue<I>& queue = reassign_queue(c, d);
  while (!queue.empty()) {
    if (queue.size() > kCleanAhead) prefetch_edge(d, queue.items[queue.head + kCleanAhead]);
    const I q = queue.front();
    if (assignment[q] == c && has_edge(d, q)) {
      reassign_live[d * words + c / 64] |= std::uint64_t{1} << (c % 64);
      return;
    }
    pop_reassign(c, d);
  }
}

template <class I>
void State<I>::clean_unassigned(std::size_t c) {
  if (unassigned_front_live(c)) return;
  FifoQueue<I>& queue = unassigned[c];
  while (!queue.empty()) {
    if (queue.size() > kCleanAhead) prefetch_edge(c, queue.items[queue.head + kCleanAhead]);
    const I q = queue.front();
    if (assignment[q] == kNone && has_edge(c, q)) {
      unassigned_live[c / 64] |= std::uint64_t{1} << (c % 64);
      return;
    }
    queue.pop();
  }
}

template <class I>
State<I> initialize_state(std::size_t n, std::size_t k, bool privacy_bound_is_zero) {
  if (n >= State<I>::kNone) fail_index(State<I>::kNone, n);
  if (k >= State<I>::kNone) fail_index(State<I>::kNone, k);
  State<I> state;
  state.n = n;
  state.k = k;
  // The sweep reads both tables at random points: on large pages their addresses stay in
  // the translation cache.
  resize_large(state.assignment, n, State<I>::kNone);
  state.reassign.resize(k * k);
  state.words = (k + 63) / 64;
  state.reassign_held.assign(k * state.words, 0);
  state.reassign_live.assign(k * state.words, 0);
  state.unassigned.resize(k);
  state.unassigned_live.assign(state.words, 0);
  state.reachability.resize(k, State<I>::kNone);
  state.unlinked.assign(state.words, 0);
  for (std::size_t c = 0; c < k; ++c) {
    state.set_link(c, privacy_bound_is_zero ? State<I>::kNone : static_cast<I>(c));
  }
  state.assigned_count.assign(k, 0);
  resize_large(state.edge_bits, (n * k + 63) / 64, std::uint64_t{0});
  state.search.reserve(k);
  return state;
}

template <class I>
void update_reachability(std::span<const I> work_list, std::size_t i, State<I>& state) {
  state.search.assign(work_list.begin(), work_list.end());
  search_from_listed(i, state);
}

template <class I>
void rebuild_reachability(std::size_t i, std::uint64_t privacy_bound, State<I>& state) {
  // The roots are found a word of centers at a time, without a branch per center: which
  // centers are full changes from one augmentation to the next.
  state.search.clear();
  I* const link = state.reachability.data();
  const std::uint64_t* const count = state.assigned_count.data();
  for (std::size_t w = 0; w < state.words; ++w) {
    const std::size_t begin = w * 64;
    const std::size_t end = std::min(state.k, begin + 64);
    std::uint64_t full = 0;
    for (std::size_t c = begin; c < end; ++c) {
      // All ones for a full center (kNone is the largest I), zero for a root.
      const I not_root = static_cast<I>(static_cast<I>(count[c] < privacy_bound) - I{1});
      link[c] = static_cast<I>(c) | not_root;
      full |= static_cast<std::uint64_t>(not_root & 1u) << (c - begin);
    }
    state.unlinked[w] = full;
    // Closed centers are roots too, but no arc leads into them: no edge of theirs is ever
    // present.
    std::uint64_t open_roots = ~full;
    if (end - begin < 64) open_roots &= (std::uint64_t{1} << (end - begin)) - 1;
    if (begin > i) {
      open_roots = 0;
    } else if (i - begin < 63) {
      open_roots &= (std::uint64_t{2} << (i - begin)) - 1;
    }
    for (; open_roots != 0; open_roots &= open_roots - 1) {
      const auto c = begin + static_cast<std::size_t>(std::countr_zero(open_roots));
      state.search.push_back(static_cast<I>(c));
    }
  }
  search_from_listed(i, state);
}

template <class I>
bool augment_flow(std::uint64_t privacy_bound, std::size_t i, State<I>& state) {
  std::size_t c = 0;
  for (; c <= i; ++c) {
    if (state.reachability[c] == State<I>::kNone) continue;
    state.clean_unassigned(c);
    if (!state.unassigned[c].empty()) break;
  }
  if (c > i) return false;

  const I p = state.unassigned[c].pop();
  forget_fronts_of(state, p, State<I>::kNone, i);
  state.set_assignment(p, static_cast<I>(c));
  ++state.assigned_count[c];
  ++state.flow;
  queue_assigned(state, p, c, i);

  // The links form a forest toward the roots, so the walk visits each center at most
  // once; the bound only guards against a corrupted forest.
  std::size_t cur = c;
  for (std::size_t steps = 0; state.assigned_count[cur] > privacy_bound; ++steps) {
    const std::size_t nxt = state.reachability[cur];
    if (nxt == State<I>::kNone || nxt == cur || steps > i) {
      fail_missing("a reachability link on the augmenting path");
    }
    state.clean_reassign(cur, nxt);
    if (state.reassign_queue(cur, nxt).empty()) {
      fail_missing("a point to move along the augmenting path");
    }
    const I q = state.pop_reassign(cur, nxt);
    forget_fronts_of(state, q, cur, i);
    --state.assigned_count[cur];
    state.set_assignment(q, static_cast<I>(nxt));
    ++state.assigned_count[nxt];
    queue_assigned(state, q, nxt, i);
    cur = nxt;
  }
  rebuild_reachability(i, privacy_bound, state);
  return true;
}

template <class I>
void link_and_augment(std::size_t c2, std::size_t c, std::size_t i, std::uint64_t privacy_bound,
                      State<I>& state) {
  const I linked = static_cast<I>(c2);
  state.set_link(c2, static_cast<I>(c));
  update_reachability(std::span<const I>(&linked, 1), i, state);
  augment_flow(privacy_bound, i, state);
}

template <class I>
void remove_edge(const Edge<I>& edge, std::size_t i, std::uint64_t privacy_bound,
                 State<I>& state) {
  const std::size_t c = edge.center_idx;
  if (c > i) return;
  check_edge_indices(state, edge, i);
  const std::size_t p = edge.point;
  set_edge_bit(state, c, p, false);
  state.forget_live_fronts();
  if (state.assignment[p] != c) {
    rebuild_reachability(i, privacy_bound, state);
    return;
  }
  --state.flow;
  --state.assigned_count[c];
  state.set_assignment(edge.point, State<I>::kNone);
  queue_unassigned(state, edge.point, i);
  rebuild_reachability(i, privacy_bound, state);
  augment_flow(privacy_bound, i, state);
}

template <class I>
std::optional<std::string> check_invariants(const State<I>& state, std::uint64_t privacy_bound) {
  const std::size_t n = state.n;
  const std::size_t k = state.k;
  if (state.assignment.size() != n || state.reassign.size() != k * k ||
      state.unassigned.size() != k || state.reachability.size() != k ||
      state.assigned_count.size() != k || state.edge_bits.size() != (n * k + 63) / 64) {
    return "the tables do not match n = " + std::to_string(n) + " and k = " + std::to_string(k);
  }
  if (state.words != (k + 63) / 64 || state.reassign_held.size() != k * state.words ||
      state.reassign_live.size() != k * state.words || state.unassigned_live.size() != state.words ||
      state.unlinked.size() != state.words) {
    return "the table of held queues does not match k = " + std::to_string(k);
  }
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t d = 0; d < k; ++d) {
      if (!state.reassign_front_live(c, d)) continue;
      const FifoQueue<I>& queue = state.reassign_queue(c, d);
      if (queue.empty() || state.assignment[queue.front()] != c || !state.has_edge(d, queue.front())) {
        return "the front of the arc " + std::to_string(c) + " -> " + std::to_string(d) +
               " is marked live but is not";
      }
    }
    if (!state.unassigned_front_live(c)) continue;
    const FifoQueue<I>& queue = state.unassigned[c];
    if (queue.empty() || state.assignment[queue.front()] != State<I>::kNone ||
        !state.has_edge(c, queue.front())) {
      return "the front of the unassigned points of " + std::to_string(c) +
             " is marked live but is not";
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t d = 0; d < k; ++d) {
      const bool held = (state.reassign_held[d * state.words + c / 64] >> (c % 64)) & 1u;
      if (held == state.reassign_queue(c, d).empty()) {
        return "the queue of the arc " + std::to_string(c) + " -> " + std::to_string(d) +
               (held ? " is marked as holding entries but is empty"
                     : " holds entries but is not marked");
      }
    }
  }
  std::vector<std::uint64_t> counted(k, 0);
  std::uint64_t assigned = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const I c = state.assignment[p];
    if (c == State<I>::kNone) continue;
    if (c >= k) return "point " + std::to_string(p) + " has center " + std::to_string(c);
    if (!state.has_edge(c, p)) {
      return "point " + std::to_string(p) + " is assigned to center " + std::to_string(c) +
             " without an edge";
    }
    ++counted[c];
    ++assigned;
  }
  if (assigned != state.flow) {
    return "flow " + std::to_string(state.flow) + " but " + std::to_string(assigned) +
           " points are assigned";
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (counted[c] != state.assigned_count[c]) {
      return "center " + std::to_string(c) + " counts " +
             std::to_string(state.assigned_count[c]) + " points but holds " +
             std::to_string(counted[c]);
    }
    if (counted[c] > privacy_bound) {
      return "center " + std::to_string(c) + " holds " + std::to_string(counted[c]) +
             " points, more than " + std::to_string(privacy_bound);
    }
    const bool root = counted[c] < privacy_bound;
    const I link = state.reachability[c];
    if (((state.unlinked[c / 64] >> (c % 64)) & 1u) != (link == State<I>::kNone ? 1u : 0u)) {
      return "center " + std::to_string(c) + " is marked unlinked wrongly";
    }
    if (root != (link == c)) {
      return "center " + std::to_string(c) + " with " + std::to_string(counted[c]) +
             " points has the link " + (link == State<I>::kNone ? "none" : std::to_string(link));
    }
    if (link != State<I>::kNone && link >= k) {
      return "center " + std::to_string(c) + " links to " + std::to_string(link);
    }
  }
  // Every chain of links ends at a root: walk each chain, marking the centers that are
  // known to end well, so the whole check stays O(k).
  enum : char { kUnknown, kOnWalk, kEndsAtRoot };
  std::vector<char> mark(k, kUnknown);
  std::vector<std::size_t> walk;
  for (std::size_t start = 0; start < k; ++start) {
    walk.clear();
    std::size_t c = start;
    while (state.reachability[c] != State<I>::kNone && mark[c] == kUnknown &&
           state.reachability[c] != c) {
      mark[c] = kOnWalk;
      walk.push_back(c);
      c = state.reachability[c];
    }
    if (mark[c] == kOnWalk) return "the links through center " + std::to_string(c) + " form a cycle";
    if (state.reachability[c] == State<I>::kNone && !walk.empty()) {
      return "the links from center " + std::to_string(start) + " end at center " +
             std::to_string(c) + " without a link";
    }
    if (state.reachability[c] != State<I>::kNone) mark[c] = kEndsAtRoot;
    for (const std::size_t w : walk) mark[w] = kEndsAtRoot;
  }
  return std::nullopt;
}

#define LOMVAR_PHASE2_FLOW(I)                                                                 \
  template struct State<I>;                                                                  \
  template State<I> initialize_state<I>(std::size_t, std::size_t, bool);                   \
  template void link_and_augment<I>(std::size_t, std::size_t, std::size_t, std::uint64_t,     \
                                    State<I>&);                                              \
  template void remove_edge<I>(const Edge<I>&, std::size_t, std::uint64_t, State<I>&);       \
  template void update_reachability<I>(std::span<const I>, std::size_t, State<I>&);          \
  template void rebuild_reachability<I>(std::size_t, std::uint64_t, State<I>&);              \
  template bool augment_flow<I>(std::uint64_t, std::size_t, State<I>&);                      \
  template std::optional<std::string> check_invariants<I>(const State<I>&, std::uint64_t);

LOMVAR_PHASE2_FLOW(std::uint32_t)
LOMVAR_PHASE2_FLOW(std::uint64_t)
#undef LOMVAR_PHASE2_FLOW

}  // namespace lomvar::phase2
