#include "phase2/flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "phase2/reference.hpp"
#include "utilities/error.hpp"

namespace lomvar::phase2 {
namespace {

using testing::max_assignment;
using E32 = Edge<std::uint32_t>;
using S32 = State<std::uint32_t>;
constexpr std::uint32_t kNone32 = S32::kNone;

E32 edge(std::uint32_t center, std::uint32_t point) { return E32{0.0f, center, point}; }

template <class I>
bool queue_holds(const FifoQueue<I>& queue, std::size_t q) {
  const auto live = queue.live();
  return std::find(live.begin(), live.end(), static_cast<I>(q)) != live.end();
}

// Everything the flow must keep between operations, against an independent model of
// the present edges (present[c][p]) with centers 0..i open:
//   - the cheap invariants of the state;
//   - the presence bits equal the model;
//   - the flow is the maximum assignment over the present edges;
//   - the queues are complete (every candidate is a live entry);
//   - a center has a link exactly when it reaches a center with room.
template <class I>
void expect_sound(const State<I>& state, const std::vector<std::vector<bool>>& present,
                  std::size_t i, std::uint64_t L, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(check_invariants(state, L), std::nullopt);
  const std::size_t k = state.k;
  const std::size_t n = state.n;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t p = 0; p < n; ++p) ASSERT_EQ(state.has_edge(c, p), present[c][p]) << c << " " << p;
  }
  std::vector<std::vector<bool>> open(present.begin(), present.begin() + i + 1);
  ASSERT_EQ(state.flow, max_assignment(open, L));

  for (std::size_t q = 0; q < n; ++q) {
    const I c = state.assignment[q];
    for (std::size_t d = 0; d <= i; ++d) {
      if (!present[d][q]) continue;
      if (c == State<I>::kNone) {
        ASSERT_TRUE(queue_holds(state.unassigned[d], q)) << "unassigned " << q << " to " << d;
      } else if (c != d) {
        ASSERT_TRUE(queue_holds(state.reassign_queue(c, d), q))
            << "point " << q << " at " << c << " to " << d;
      }
    }
  }

  // Reachability by a plain fixed point over the arcs c → d (a point at c with an edge
  // to d).
  std::vector<bool> reaches(k, false);
  for (std::size_t c = 0; c < k; ++c) reaches[c] = state.assigned_count[c] < L;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t q = 0; q < n; ++q) {
      const I c = state.assignment[q];
      if (c == State<I>::kNone || reaches[c]) continue;
      for (std::size_t d = 0; d <= i; ++d) {
        if (present[d][q] && reaches[d]) {
          reaches[c] = true;
          changed = true;
          break;
        }
      }
    }
  }
  for (std::size_t c = 0; c <= i; ++c) {
    ASSERT_EQ(state.reachability[c] != State<I>::kNone, reaches[c]) << "center " << c;
  }
}

TEST(FlowState, StartsEmptyWithEveryCenterItsOwnRoot) {
  const S32 state = initialize_state<std::uint32_t>(5, 3, false);
  EXPECT_EQ(state.flow, 0u);
  EXPECT_EQ(state.assignment, std::vector<std::uint32_t>(5, kNone32));
  EXPECT_EQ(state.reachability, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(check_invariants(state, 2), std::nullopt);
  const S32 zero = initialize_state<std::uint32_t>(5, 3, true);
  EXPECT_EQ(zero.reachability, std::vector<std::uint32_t>(3, kNone32));
  EXPECT_EQ(check_invariants(zero, 0), std::nullopt);
}

TEST(FlowState, PrivacyBoundZeroNeverAssigns) {
  S32 state = initialize_state<std::uint32_t>(3, 2, true);
  for (std::uint32_t p = 0; p < 3; ++p) {
    add_edge(edge(0, p), 1, 0, state);
    add_edge(edge(1, p), 1, 0, state);
  }
  EXPECT_EQ(state.flow, 0u);
  EXPECT_EQ(state.reachability, std::vector<std::uint32_t>(2, kNone32));
  EXPECT_EQ(state.assignment, std::vector<std::uint32_t>(3, kNone32));
  EXPECT_EQ(check_invariants(state, 0), std::nullopt);
}

TEST(FlowState, OneCenterTakesOnlyItsFirstPoint) {
  S32 state = initialize_state<std::uint32_t>(3, 1, false);
  for (std::uint32_t p = 0; p < 3; ++p) add_edge(edge(0, p), 0, 1, state);
  EXPECT_EQ(state.flow, 1u);
  EXPECT_EQ(state.assignment, (std::vector<std::uint32_t>{0, kNone32, kNone32}));
  EXPECT_EQ(state.unassigned[0].live().size(), 2u);
  EXPECT_EQ(check_invariants(state, 1), std::nullopt);
}

TEST(FlowState, SecondEdgeOnlyLinksThenThirdMovesThePoint) {
  S32 state = initialize_state<std::uint32_t>(3, 2, false);
  add_edge(edge(0, 1), 1, 1, state);
  EXPECT_EQ(state.assignment[1], 0u);
  EXPECT_EQ(state.flow, 1u);
  EXPECT_EQ(state.reachability, (std::vector<std::uint32_t>{kNone32, 1}));

  add_edge(edge(1, 1), 1, 1, state);
  EXPECT_EQ(state.flow, 1u);
  EXPECT_EQ(state.assignment[1], 0u);
  EXPECT_EQ(state.reachability, (std::vector<std::uint32_t>{1, 1}));

  add_edge(edge(0, 2), 1, 1, state);
  EXPECT_EQ(state.flow, 2u);
  EXPECT_EQ(state.assignment, (std::vector<std::uint32_t>{kNone32, 1, 0}));
  EXPECT_EQ(check_invariants(state, 1), std::nullopt);
}

TEST(FlowState, EdgeOfAClosedCenterChangesNothing) {
  S32 state = initialize_state<std::uint32_t>(2, 3, false);
  add_edge(edge(2, 0), 1, 1, state);
  EXPECT_FALSE(state.has_edge(2, 0));
  EXPECT_TRUE(state.unassigned[2].empty());
  EXPECT_EQ(state.flow, 0u);
  add_edge(edge(0, 0), 1, 1, state);
  remove_edge(edge(2, 0), 1, 1, state);
  EXPECT_EQ(state.flow, 1u);
  EXPECT_EQ(check_invariants(state, 1), std::nullopt);
}

TEST(FlowState, RemovingAnotherCentersEdgeKeepsTheFlow) {
  S32 state = initialize_state<std::uint32_t>(2, 2, false);
  add_edge(edge(0, 0), 1, 1, state);
  add_edge(edge(1, 0), 1, 1, state);
  ASSERT_EQ(state.assignment[0], 0u);
  remove_edge(edge(1, 0), 1, 1, state);
  EXPECT_EQ(state.flow, 1u);
  EXPECT_EQ(state.assignment[0], 0u);
  EXPECT_EQ(state.reachability, (std::vector<std::uint32_t>{kNone32, 1}));
  EXPECT_EQ(check_invariants(state, 1), std::nullopt);
}

TEST(FlowState, RemovingTheOnlyEdgeOfAnAssignedPointLowersTheFlow) {
  S32 state = initialize_state<std::uint32_t>(2, 1, false);
  add_edge(edge(0, 0), 0, 1, state);
  remove_edge(edge(0, 0), 0, 1, state);
  EXPECT_EQ(state.flow, 0u);
  EXPECT_EQ(state.assignment[0], kNone32);
  EXPECT_TRUE(state.unassigned[0].empty());
  EXPECT_EQ(check_invariants(state, 1), std::nullopt);
}

// Each case needs a point to use an edge that was added while the point had another
// state: the point must have been queued under that edge when its state changed.
TEST(FlowState, PointsAreQueuedUnderEveryEdgeWhenTheirStateChanges) {
  struct Op {
    bool add;
    std::uint32_t center;
    std::uint32_t point;
  };
  const struct {
    const char* name;
    std::size_t n, k;
    std::vector<Op> ops;
    std::uint64_t final_flow;
  } cases[] = {
      // p0 goes to center 0 by an augmentation while its edge to center 1 exists; later
      // center 1 frees up and p2 needs p0 to move there.
      {"assigned by an augmentation", 3, 2,
       {{true, 1, 1}, {true, 1, 0}, {true, 0, 0}, {false, 1, 1}, {true, 0, 2}}, 2},
      // p0 moves from center 0 to center 1 on a path; then p2 needs it to move on to 2.
      {"moved along a path", 3, 3,
       {{true, 0, 0}, {true, 1, 0}, {true, 2, 0}, {true, 0, 1}, {true, 1, 2}}, 3},
      // p0 loses its center by a removal; its edge to center 1 was added while it was
      // assigned, and center 1 can take it.
      {"freed by a removal", 1, 2, {{true, 0, 0}, {true, 1, 0}, {false, 0, 0}}, 1},
  };
  for (const auto& c : cases) {
    S32 state = initialize_state<std::uint32_t>(c.n, c.k, false);
    std::vector<std::vector<bool>> present(c.k, std::vector<bool>(c.n));
    for (std::size_t t = 0; t < c.ops.size(); ++t) {
      const Op& op = c.ops[t];
      if (op.add) {
        add_edge(edge(op.center, op.point), c.k - 1, 1, state);
      } else {
        remove_edge(edge(op.center, op.point), c.k - 1, 1, state);
      }
      present[op.center][op.point] = op.add;
      expect_sound(state, present, c.k - 1, 1, std::string(c.name) + " op " + std::to_string(t));
    }
    EXPECT_EQ(state.flow, c.final_flow) << c.name;
  }
}

TEST(FlowState, PositionsOutsideTheStateAreIndexErrors) {
  S32 state = initialize_state<std::uint32_t>(2, 2, false);
  EXPECT_THROW(add_edge(edge(0, 2), 1, 1, state), InternalError);
  EXPECT_THROW(add_edge(edge(0, 0), 2, 1, state), InternalError);
  EXPECT_THROW(remove_edge(edge(1, 5), 1, 1, state), InternalError);
  EXPECT_THROW((initialize_state<std::uint32_t>(kNone32, 1, false)), InternalError);
}

// Random sequences of additions and removals, with centers opening one by one; after
// every operation the state is compared with the independent model.
template <class I>
void run_random_sequences(std::uint64_t seed, int sequences) {
  std::mt19937_64 rng(seed);
  for (int s = 0; s < sequences; ++s) {
    const std::size_t n = 1 + rng() % 8;
    const std::size_t k = 1 + rng() % 5;
    const std::uint64_t L = rng() % 4;
    State<I> state = initialize_state<I>(n, k, L == 0);
    std::vector<std::vector<bool>> present(k, std::vector<bool>(n));
    std::size_t i = 0;
    for (int op = 0; op < 80; ++op) {
      const std::size_t c = rng() % k;
      const std::size_t p = rng() % n;
      const Edge<I> e{0.0f, static_cast<I>(c), static_cast<I>(p)};
      const unsigned kind = rng() % 10;
      std::string what;
      if (kind == 0 && i + 1 < k) {
        ++i;
        what = "open " + std::to_string(i);
      } else if (kind < 6) {
        add_edge(e, i, L, state);
        if (c <= i) present[c][p] = true;
        what = "add";
      } else {
        // Mostly remove a present edge, so removals matter.
        Edge<I> r = e;
        for (std::size_t t = 0; t < n * k && kind < 9; ++t) {
          const std::size_t cc = (c + t / n) % k;
          const std::size_t pp = (p + t) % n;
          if (cc <= i && present[cc][pp]) {
            r = Edge<I>{0.0f, static_cast<I>(cc), static_cast<I>(pp)};
            break;
          }
        }
        remove_edge(r, i, L, state);
        if (r.center_idx <= i) present[r.center_idx][r.point] = false;
        what = "remove";
      }
      expect_sound(state, present, i, L,
                   "sequence " + std::to_string(s) + " op " + std::to_string(op) + " " + what +
                       " (" + std::to_string(c) + ", " + std::to_string(p) + ") n=" +
                       std::to_string(n) + " k=" + std::to_string(k) + " L=" + std::to_string(L));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(FlowState, RandomSequencesStayMaximalWithCompleteQueues) {
  run_random_sequences<std::uint32_t>(11, 600);
}

TEST(FlowState, RandomSequencesWithWideIndices) { run_random_sequences<std::uint64_t>(12, 200); }

// Many centers, so that one point's presence bits, the roots and the unlinked centers
// span several words; centers are opened one by one across the word boundaries (closed
// centers in the same word as open ones must neither be searched from nor linked).
TEST(FlowState, CentersAcrossWordBoundaries) {
  struct Case {
    std::size_t n, k;
    std::uint64_t L;
    bool open_gradually;
  };
  for (const Case& t : {Case{7, 70, 1, false}, Case{9, 130, 1, true}, Case{12, 129, 2, true},
                        Case{40, 66, 1, true}}) {
    SCOPED_TRACE("n=" + std::to_string(t.n) + " k=" + std::to_string(t.k) +
                 " L=" + std::to_string(t.L));
    std::mt19937_64 rng(5 + t.k);
    State<std::uint32_t> state = initialize_state<std::uint32_t>(t.n, t.k, false);
    std::vector<std::vector<bool>> present(t.k, std::vector<bool>(t.n));
    std::size_t i = t.open_gradually ? 0 : t.k - 1;
    for (int op = 0; op < 600; ++op) {
      if (t.open_gradually && op % 4 == 3 && i + 1 < t.k) ++i;
      // Mostly centers near the highest open one, so the word holding i is exercised.
      const std::uint32_t c = rng() % 2 == 0 ? rng() % t.k
                                             : static_cast<std::uint32_t>(i - rng() % (i + 1) % 8);
      const std::uint32_t p = rng() % t.n;
      if (rng() % 3 != 0) {
        add_edge(edge(c, p), i, t.L, state);
        if (c <= i) present[c][p] = true;
      } else {
        remove_edge(edge(c, p), i, t.L, state);
        if (c <= i) present[c][p] = false;
      }
      expect_sound(state, present, i, t.L, "op " + std::to_string(op) + " i=" + std::to_string(i));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(FlowInvariants, ReportEachKindOfDamage) {
  S32 base = initialize_state<std::uint32_t>(3, 2, false);
  add_edge(edge(0, 0), 1, 1, base);
  add_edge(edge(1, 1), 1, 1, base);
  ASSERT_EQ(check_invariants(base, 1), std::nullopt);

  const struct {
    const char* name;
    void (*damage)(S32&);
  } cases[] = {
      {"flow", [](S32& s) { s.flow = 1; }},
      {"count", [](S32& s) { s.assigned_count[0] = 0; }},
      {"missing edge", [](S32& s) { s.edge_bits[0] = 0; }},
      {"over the bound", [](S32& s) {
         s.assignment[2] = 0;
         s.edge_bits[0] |= 1u << 4;
         s.assigned_count[0] = 2;
         s.flow = 3;
       }},
      {"root without itself", [](S32& s) { s.assignment[1] = kNone32, s.assigned_count[1] = 0, s.flow = 1; }},
      {"cycle", [](S32& s) {
         s.reachability[0] = 1;
         s.reachability[1] = 0;
       }},
      {"dead end", [](S32& s) { s.reachability[0] = 1; }},
      {"live mark on an empty arc", [](S32& s) { s.reassign_live[1] |= 1u; }},
      {"live mark on empty unassigned points", [](S32& s) { s.unassigned_live[0] |= 2u; }},
      {"linked center marked unlinked", [](S32& s) { s.unlinked[0] ^= 1u; }},
  };
  for (const auto& c : cases) {
    S32 state = base;
    c.damage(state);
    EXPECT_NE(check_invariants(state, 1), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace lomvar::phase2
