#include "phase2/warm_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "phase2/make_private.hpp"
#include "phase2/reference.hpp"
#include "phase2/sweep.hpp"
#include "support/internal_error.hpp"

namespace lomvar {
namespace {

using phase2::testing::max_assignment;
using phase2::testing::nearest_center_distance;
using phase2::testing::optimal_flow_radius;
using phase2::testing::random_space;
using testing_support::internal_error_message;
using Slabs = phase2::EdgeSlabs<std::uint32_t>;

// A later list: some of the earlier centers (in shuffled order, some left out) and some
// other points, as phase 4 makes them from a farthest-first list.
Centers later_list(std::mt19937_64& rng, const Centers& earlier, std::size_t n, std::size_t most) {
  std::vector<std::uint64_t> indices;
  for (const std::uint64_t c : earlier.indices) {
    if (rng() % 4 != 0) indices.push_back(c);
  }
  const std::size_t fresh = rng() % 3;
  for (std::size_t j = 0; j < fresh; ++j) indices.push_back(rng() % n);
  std::shuffle(indices.begin(), indices.end(), rng);
  if (indices.empty()) indices.push_back(rng() % n);
  if (indices.size() > most) indices.resize(most);
  return Centers{indices};
}

const phase2::KeptRun<std::uint32_t>& kept_of(const PrivateEdges& edges) {
  return std::get<phase2::KeptRun<std::uint32_t>>(edges.kept);
}

// The later list's positions in the earlier one (first unused match), as the warm start
// pairs them.
std::vector<std::size_t> positions_in(const Centers& later, const Centers& earlier) {
  std::vector<std::size_t> out;
  std::vector<char> taken(earlier.size(), 0);
  for (const std::uint64_t c : later.indices) {
    std::size_t g = 0;
    while (g < earlier.size() && (taken[g] || earlier[g] != c)) ++g;
    out.push_back(g < earlier.size() ? g : phase2::kNotShared);
    if (g < earlier.size()) taken[g] = 1;
  }
  return out;
}

// The warm-started rerun against the search from nothing, on random lists sharing centers
// with an earlier run in any order: the same centers and radius (bit for bit), every center
// at least L points, every point assigned, and the same result for every thread count. On
// small spaces the radius is also the optimum of an independent maximum flow.
TEST(MakePrivateWarm, SameRadiusAsASearchFromNothing) {
  std::mt19937_64 rng(1717);
  for (int trial = 0; trial < 160; ++trial) {
    const bool large = trial % 16 == 15;
    const std::size_t n = large ? 20000 + rng() % 20000 : 8 + rng() % 120;
    const std::size_t k = 1 + rng() % 7;
    const SpaceND space = random_space(rng, n, 1 + rng() % 3, trial % 3 == 0);
    Centers first;
    while (first.size() < k) {
      const std::uint64_t c = rng() % n;
      if (std::find(first.indices.begin(), first.indices.end(), c) == first.indices.end()) first.push_back(c);
    }
    const Centers later = later_list(rng, first, n, k);
    const std::uint64_t L = rng() % (n / later.size() + 1);
    const std::uint64_t earlier_L = std::max<std::uint64_t>(L, 1) <= n / k ? std::max<std::uint64_t>(L, 1) : 1;
    PrivateEdges edges;
    make_private(space, earlier_L, first, 2, &edges);
    const std::size_t from = rng() % k;
    const std::string where = "trial " + std::to_string(trial) + " n=" + std::to_string(n) +
                              " k=" + std::to_string(k) + " m=" + std::to_string(later.size()) +
                              " L=" + std::to_string(L) + " from=" + std::to_string(from);
    SCOPED_TRACE(where);
    const Clustering cold = make_private_last(space, L, later, 2);
    const Clustering warm = make_private_warm(space, L, later, 2, edges, from);
    ASSERT_EQ(warm.centers.indices, later.indices);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(warm.radius), std::bit_cast<std::uint32_t>(cold.radius));
    std::vector<std::uint64_t> sizes(later.size(), 0);
    float radius = kMinF32;
    for (std::size_t p = 0; p < n; ++p) {
      ASSERT_LT(warm.center_of[p], later.size()) << "point " << p;
      ++sizes[warm.center_of[p]];
      radius = std::max(radius, space.dist(Point{p}, Point{later[warm.center_of[p]]}));
    }
    ASSERT_EQ(warm.sizes, sizes);
    for (const std::uint64_t size : sizes) ASSERT_GE(size, L);
    ASSERT_EQ(warm.radius, radius);
    for (std::size_t j = 0; j < later.size(); ++j) ASSERT_EQ(warm.get_cluster(j, space).size(), sizes[j]);
    if (!large) {
      float nearest = kMinF32;
      for (std::size_t p = 0; p < n; ++p) {
        nearest = std::max(nearest, nearest_center_distance(space, later, later.size() - 1, p));
      }
      ASSERT_EQ(warm.radius, std::max(optimal_flow_radius(space, later, later.size() - 1, L), nearest));
    }
    for (const std::size_t threads : {1, 5}) {
      const Clustering again = make_private_warm(space, L, later, threads, edges, from);
      ASSERT_EQ(again.center_of, warm.center_of) << threads << " threads";
      ASSERT_EQ(again.clusters, warm.clusters) << threads << " threads";
    }
  }
}

// A state built from an earlier run's slabs and a random start: the invariants of the flow,
// presence bits exactly for the edges below the bound, every queue complete, the tail the
// ordered edges from the bound to its end; augmenting until no path is left reaches the
// maximum of an independent flow over the edges below the bound, with the invariants kept.
TEST(WarmState, IsTheStateOfTheEdgesBelowTheBound) {
  std::mt19937_64 rng(4242);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = trial % 10 == 9 ? 3000 + rng() % 3000 : 10 + rng() % 150;
    const std::size_t k = 2 + rng() % 5;
    const SpaceND space = random_space(rng, n, 2, trial % 2 == 0);
    Centers first;
    while (first.size() < k) {
      const std::uint64_t c = rng() % n;
      if (std::find(first.indices.begin(), first.indices.end(), c) == first.indices.end()) first.push_back(c);
    }
    const Centers later = later_list(rng, first, n, k + 2);
    const std::size_t m = later.size();
    const std::uint64_t L = 1 + rng() % std::max<std::size_t>(1, n / (k + 2));
    PrivateEdges edges;
    make_private(space, std::min<std::uint64_t>(L, n / k), first, 2, &edges);
    const auto& kept = kept_of(edges);
    const float bound = kept.bounds[rng() % k];
    const std::vector<Point> points = later.get_all(space);
    // A random start below the bound, at most L points per center.
    std::vector<std::uint32_t> start(n, CompactClustering::kNoCenter);
    std::vector<std::uint64_t> load(m, 0);
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t c = rng() % m;
      if (rng() % 2 == 0 && load[c] < L && space.dist(Point{p}, points[c]) < bound) {
        start[p] = static_cast<std::uint32_t>(c);
        ++load[c];
      }
    }
    const std::string where = "trial " + std::to_string(trial) + " n=" + std::to_string(n) +
                              " m=" + std::to_string(m) + " L=" + std::to_string(L);
    SCOPED_TRACE(where);
    for (const std::size_t threads : {1, 3}) {
      ThreadPool pool(threads);
      auto warm = phase2::warm_state<std::uint32_t>(pool, space, L, points, kept.slabs,
                                                    positions_in(later, first), start, bound);
      auto& state = warm.state;
      ASSERT_EQ(phase2::check_invariants(state, L), std::nullopt);
      std::vector<std::vector<bool>> edge(m, std::vector<bool>(n));
      std::vector<std::uint64_t> expected_tail;
      for (std::size_t c = 0; c < m; ++c) {
        for (std::size_t p = 0; p < n; ++p) {
          const float d = space.dist(Point{p}, points[c]);
          edge[c][p] = d < bound;
          ASSERT_EQ(state.has_edge(c, p), edge[c][p]) << "edge " << c << " " << p;
          if (!(d < bound) && (warm.tail.complete || d <= warm.tail.upper)) {
            expected_tail.push_back((std::uint64_t{std::bit_cast<std::uint32_t>(d)} << 32) | (c * n + p));
          }
        }
      }
      std::sort(expected_tail.begin(), expected_tail.end());
      ASSERT_EQ(warm.tail.keys, expected_tail);
      for (std::size_t p = 0; p < n; ++p) {
        const std::uint32_t own = state.assignment[p];
        const bool kept_start = start[p] != CompactClustering::kNoCenter && edge[start[p]][p];
        ASSERT_EQ(own, kept_start ? start[p] : phase2::State<std::uint32_t>::kNone) << "point " << p;
        for (std::size_t d = 0; d < m; ++d) {
          if (!edge[d][p] || d == own) continue;
          const auto live = own == phase2::State<std::uint32_t>::kNone ? state.unassigned[d].live()
                                                                       : state.reassign_queue(own, d).live();
          ASSERT_NE(std::find(live.begin(), live.end(), p), live.end()) << "queue entry " << p << " " << d;
        }
      }
      while (phase2::augment_flow(L, m - 1, state)) {
        ASSERT_EQ(phase2::check_invariants(state, L), std::nullopt);
      }
      ASSERT_EQ(state.flow, max_assignment(edge, L));
    }
  }
}

// Where the edges below the bound already serve every center, the start is of no use: no
// assignment comes back, and the warm rerun falls back to the search from nothing.
TEST(WarmState, NoAssignmentWhenTheThresholdLiesBelowTheBound) {
  std::mt19937_64 rng(7);
  const SpaceND space = random_space(rng, 200, 2, false);
  const Centers first{{3, 50, 120}};
  PrivateEdges edges;
  make_private(space, 10, first, 2, &edges);
  const auto& kept = kept_of(edges);
  // One of the centers alone reaches 10 points below C_2's bound.
  Centers alone{{first[0]}};
  for (const std::uint64_t c : first.indices) {
    if (optimal_flow_radius(space, Centers{{c}}, 0, 10) < optimal_flow_radius(space, alone, 0, 10)) {
      alone = Centers{{c}};
    }
  }
  ASSERT_LT(optimal_flow_radius(space, alone, 0, 10), kept.bounds[2]);
  ThreadPool pool(2);
  const auto at = std::find(first.indices.begin(), first.indices.end(), alone[0]);
  const std::size_t g = static_cast<std::size_t>(at - first.indices.begin());
  EXPECT_FALSE(phase2::warm_private_assignment<std::uint32_t>(
                   pool, space, 10, alone.get_all(space), kept.slabs, {g},
                   std::vector<std::uint32_t>(200, CompactClustering::kNoCenter), kept.bounds[2])
                   .has_value());
  const Clustering warm = make_private_warm(space, 10, alone, 2, edges, 2);
  const Clustering cold = make_private_last(space, 10, alone, 2);
  EXPECT_EQ(warm.center_of, cold.center_of);
  EXPECT_EQ(warm.radius, cold.radius);
}

TEST(WarmState, RefusesAStartThatIsNoAssignment) {
  std::mt19937_64 rng(9);
  const SpaceND space = random_space(rng, 100, 2, false);
  const Centers first{{1, 2}};
  PrivateEdges edges;
  make_private(space, 5, first, 2, &edges);
  const auto& kept = kept_of(edges);
  const std::vector<Point> points = first.get_all(space);
  ThreadPool pool(2);
  const float bound = kept.slabs.upper;
  std::vector<std::uint32_t> start(100, CompactClustering::kNoCenter);
  start[7] = 2;
  EXPECT_EQ(internal_error_message([&] {
              phase2::warm_state<std::uint32_t>(pool, space, 5, points, kept.slabs, {0, 1}, start, bound);
            }),
            "A start assignment names a position beyond the 2 centers.");
  std::fill(start.begin(), start.end(), 0u);
  EXPECT_NE(internal_error_message([&] {
              phase2::warm_state<std::uint32_t>(pool, space, 5, points, kept.slabs, {0, 1}, start, bound);
            }).find("A start assignment gives center 0 "),
            std::string::npos);
  EXPECT_EQ(internal_error_message([&] {
              phase2::warm_state<std::uint32_t>(pool, space, 0, points, kept.slabs, {0, 1},
                                                std::vector<std::uint32_t>(100, CompactClustering::kNoCenter), 1.0f);
            }),
            "A warm start needs a privacy bound of at least 1.");
  EXPECT_EQ(internal_error_message([&] {
              phase2::warm_state<std::uint32_t>(pool, space, 5, points, kept.slabs, {1, 0},
                                                std::vector<std::uint32_t>(100, CompactClustering::kNoCenter), 1.0f);
            }),
            "The shared edges must be those of the same centers of the same points, up to the bound.");
}

}  // namespace
}  // namespace lomvar
