/*
 * Checks that settle and search_for_radius cut a bucket of edges down to its shortest sorted
 * prefix whose flow reaches the target, (i + 1) * L. The tests load a State through add_edge, run
 * one of the two functions, then inspect the flow, the edges left and check_invariants. After the
 * search, the chosen prefix is still in the state; after settle, every bucket edge is gone and
 * only the earlier edges remain. Small hand-built cases fix the boundaries, and a random test
 * compares results with the brute-force max_assignment.
 */
#include "phase2/settle.hpp"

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
using testing::space_of;
using E = Edge<std::uint32_t>;
using S = State<std::uint32_t>;
constexpr std::uint64_t kNo = kUnassigned;

// Center comes before point; both are plain integers, so swapped arguments would compile
// unnoticed.
E edge(float dist, std::uint32_t center, std::uint32_t point) { return E{dist, center, point}; }

// One center at point 0 of a line of n points; `earlier` edges are present first, then
// the first `pos` edges of the bucket.
struct Fixture {
  SpaceND space;
  Centers centers;
  S state;
  std::uint64_t L;

  // `pos` must not exceed bucket.size(), since bucket[q] is unchecked. Tests hand the same `pos`
  // to the function under test, so that it matches what the state already holds.
  Fixture(std::size_t n, std::uint64_t bound, const std::vector<E>& earlier,
          const std::vector<E>& bucket, std::size_t pos)
      : space(line(n)), centers{{0}}, state(initialize_state<std::uint32_t>(n, 1, false)),
        L(bound) {
    for (const E& e : earlier) add_edge(e, 0, L, state);
    for (std::size_t q = 0; q < pos; ++q) add_edge(bucket[q], 0, L, state);
  }

  // Point p lies at coordinate p, so its distance to the center at 0 is p, whatever `dist` a test
  // gives its edge.
  static SpaceND line(std::size_t n) {
    std::vector<std::vector<float>> rows;
    for (std::size_t p = 0; p < n; ++p) rows.push_back({static_cast<float>(p)});
    return space_of(rows);
  }
};

// With pos 0 the edge is not yet in the state, so settle has to add it to reach the target of 1,
// and take it out again afterwards.
TEST(Settle, BucketOfOneEdgeIsAddedUsedAndRemoved) {
  std::vector<E> bucket{edge(0.5f, 0, 0)};
  Fixture f(1, 1, {}, bucket, 0);
  const Clustering c = settle<std::uint32_t>(0, bucket, 0, f.L, f.state, f.centers, f.space);
  EXPECT_EQ(c.center_of, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(c.centers.indices, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(f.state.flow, 0u);
  EXPECT_FALSE(f.state.has_edge(0, 0));
  EXPECT_EQ(check_invariants(f.state, f.L), std::nullopt);
}

TEST(Settle, TargetMetBeforeTheBucketNarrowsToItsSmallestEdge) {
  // The earlier edge already yields flow 1, equal to the target, yet the prefix never shrinks
  // below one edge. The smallest, 1.0, starts at index 2 and must end up at b[0].
  std::vector<E> bucket{edge(2.0f, 0, 1), edge(3.0f, 0, 2), edge(1.0f, 0, 2)};
  {
    Fixture f(3, 1, {edge(0.0f, 0, 0)}, bucket, 0);
    std::vector<E> b = bucket;
    std::size_t pos = 0;
    EXPECT_EQ(search_for_radius<std::uint32_t>(false, b, pos, 0, f.L, f.state), 1.0f);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(b[0], edge(1.0f, 0, 2));
    EXPECT_TRUE(f.state.has_edge(0, 2));
    EXPECT_FALSE(f.state.has_edge(0, 1));
  }
  // A new fixture, because the search above left a bucket edge in its state. Flow stays 1
  // afterwards, as the earlier edge of point 0 survives.
  Fixture f(3, 1, {edge(0.0f, 0, 0)}, bucket, 0);
  const Clustering c = settle<std::uint32_t>(0, bucket, 0, f.L, f.state, f.centers, f.space);
  EXPECT_EQ(c.center_of, (std::vector<std::uint64_t>{0, kNo, kNo}));
  EXPECT_EQ(f.state.flow, 1u);
  EXPECT_FALSE(f.state.has_edge(0, 2));
}

TEST(Settle, PosAtHalfAddsTheRestAndFindsTheTwoSmallest) {
  // The first two edges already give flow 2, but sorted order is 1.0, 2.0, 3.0, 4.0, so points 1
  // and 3 must win and the 4.0 edge must go. The radius expected below is measured in the space,
  // not taken from the edge's 2.0.
  std::vector<E> bucket{edge(4.0f, 0, 0), edge(1.0f, 0, 1), edge(3.0f, 0, 2), edge(2.0f, 0, 3)};
  Fixture f(4, 2, {}, bucket, 2);
  ASSERT_EQ(f.state.flow, 2u);
  const Clustering c = settle<std::uint32_t>(2, bucket, 0, f.L, f.state, f.centers, f.space);
  EXPECT_EQ(c.center_of, (std::vector<std::uint64_t>{kNo, 0, kNo, 0}));
  EXPECT_EQ(c.radius, 3.0f);  // point 3 on the line, center at point 0
  EXPECT_EQ(f.state.flow, 0u);
  for (std::uint32_t p = 0; p < 4; ++p) EXPECT_FALSE(f.state.has_edge(0, p));
}

TEST(Settle, TwoEdgesBothNeededEndOnTheLarger) {
  // With L = 2 neither edge can be dropped, so pos stays 2 and the radius is the larger distance,
  // 5.0, although that edge comes first.
  std::vector<E> bucket{edge(5.0f, 0, 0), edge(3.0f, 0, 1)};
  Fixture f(2, 2, {}, bucket, 2);
  std::size_t pos = 2;
  EXPECT_EQ(search_for_radius<std::uint32_t>(true, bucket, pos, 0, f.L, f.state), 5.0f);
  EXPECT_EQ(pos, 2u);
  EXPECT_TRUE(f.state.has_edge(0, 0));
  EXPECT_TRUE(f.state.has_edge(0, 1));
  EXPECT_EQ(f.state.flow, 2u);
}

TEST(Settle, BucketThatCannotReachTheTargetIsAnError) {
  // One edge carries at most one unit of flow against a target of 2. The later calls cover an
  // empty bucket and a pos of 2 beyond a bucket of one edge.
  std::vector<E> bucket{edge(1.0f, 0, 0)};
  Fixture f(2, 2, {}, bucket, 1);
  EXPECT_THROW(settle<std::uint32_t>(1, bucket, 0, f.L, f.state, f.centers, f.space),
               InternalError);
  std::vector<E> empty;
  EXPECT_THROW(settle<std::uint32_t>(0, empty, 0, f.L, f.state, f.centers, f.space),
               InternalError);
  EXPECT_THROW(settle<std::uint32_t>(2, bucket, 0, f.L, f.state, f.centers, f.space),
               InternalError);
}

TEST(FlowTarget, OverflowIsAnError) {
  EXPECT_EQ(flow_target(2, 5), 15u);
  EXPECT_EQ(flow_target(7, 0), 0u);
  // Two centers times 2^63 is 2^64, which would wrap to 0 in 64 bits and make any flow look
  // sufficient.
  EXPECT_THROW(flow_target(1, std::uint64_t{1} << 63), InternalError);
}

// Random earlier edges and a random bucket over the remaining pairs, entered at a random
// pos: the bisection must stop at the shortest sorted prefix whose maximum flow (by the
// reference) reaches the target, and settle must leave exactly the earlier edges.
TEST(Settle, RandomBucketsFindTheShortestSufficientPrefix) {
  std::mt19937_64 rng(21);
  int checked = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t n = 1 + rng() % 8;
    const std::size_t k = 1 + rng() % 4;
    // Keeps i + 1 <= k <= n, so n / (i + 1) below is at least 1 and the modulo never divides by
    // zero. For n = 8 and i = 2, L is 1 or 2 and the target at most 6.
    if (n < k) continue;
    const std::size_t i = rng() % k;
    const std::uint64_t L = 1 + rng() % (n / (i + 1));
    const std::uint64_t target = (i + 1) * L;
    SpaceND space = testing::random_space(rng, n, 2, true);
    Centers centers;
    for (std::size_t c = 0; c < k; ++c) centers.push_back(rng() % n);

    std::vector<E> earlier;
    std::vector<E> bucket;
    std::vector<std::vector<bool>> all(k, std::vector<bool>(n));
    for (std::uint32_t c = 0; c < k; ++c) {
      for (std::uint32_t p = 0; p < n; ++p) {
        // Each center-point pair lands in one list at most: about a quarter in `earlier`, half in
        // the bucket, the rest nowhere. No edge is therefore added twice.
        const unsigned r = rng() % 4;
        if (r == 0) {
          earlier.push_back(edge(0.0f, c, p));
        } else if (r != 3) {
          // Only six distances are possible, so ties are frequent and the order among equal
          // distances gets tested too.
          bucket.push_back(edge(static_cast<float>(rng() % 6), c, p));
        } else {
          continue;
        }
        // Edges of centers beyond i stay in the lists and the state, but the reference leaves them
        // out because they must not count towards the flow.
        all[c][p] = c <= i;
      }
    }
    // If even all edges together miss the target, there is no prefix to find.
    if (bucket.empty() || max_assignment(all, L) < target) continue;
    std::vector<E> sorted = bucket;
    std::sort(sorted.begin(), sorted.end());
    // The reference: shortest sorted prefix (at least one edge) reaching the target.
    std::size_t expected = 0;
    for (std::size_t len = 1; len <= sorted.size() && expected == 0; ++len) {
      std::vector<std::vector<bool>> edges(k, std::vector<bool>(n));
      for (const E& e : earlier) edges[e.center_idx][e.point] = e.center_idx <= i;
      for (std::size_t q = 0; q < len; ++q) {
        edges[sorted[q].center_idx][sorted[q].point] = sorted[q].center_idx <= i;
      }
      if (max_assignment(edges, L) >= target) expected = len;
    }
    // Holds because the full-length prefix has the same edges as `all`, which reached the target
    // above.
    ASSERT_NE(expected, 0u);
    std::vector<std::vector<bool>> only_earlier(k, std::vector<bool>(n));
    for (const E& e : earlier) only_earlier[e.center_idx][e.point] = e.center_idx <= i;

    // Ranges over 0 to bucket.size() inclusive, so both an untouched and a fully added bucket
    // occur.
    const std::size_t pos = rng() % (bucket.size() + 1);
    for (const bool through_settle : {false, true}) {
      SCOPED_TRACE("trial " + std::to_string(trial) + (through_settle ? " settle" : " search"));
      S state = initialize_state<std::uint32_t>(n, k, false);
      for (const E& e : earlier) add_edge(e, i, L, state);
      std::vector<E> b = bucket;
      if (!through_settle) {
        // The search starts from the full bucket here; the random `pos` is used only on the settle
        // path.
        for (const E& e : b) add_edge(e, i, L, state);
        std::size_t p = b.size();
        const float radius = search_for_radius<std::uint32_t>(true, b, p, i, L, state);
        ASSERT_EQ(p, expected);
        ASSERT_EQ(radius, sorted[expected - 1].dist);
        std::vector<E> prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(p));
        // The order inside the prefix is left open, so it is sorted before being compared edge by
        // edge.
        std::sort(prefix.begin(), prefix.end());
        for (std::size_t q = 0; q < p; ++q) ASSERT_TRUE(prefix[q] == sorted[q]) << q;
        ASSERT_GE(state.flow, target);
        ASSERT_EQ(check_invariants(state, L), std::nullopt);
        continue;
      }
      for (std::size_t q = 0; q < pos; ++q) add_edge(b[q], i, L, state);
      const Clustering c = settle<std::uint32_t>(pos, b, i, L, state, centers, space);
      ASSERT_EQ(c.number_of_centers(), i + 1);
      std::vector<std::uint64_t> sizes(i + 1, 0);
      for (std::size_t p = 0; p < n; ++p) {
        if (c.center_of[p] != kUnassigned) ++sizes[c.center_of[p]];
      }
      // Exactly L points per center, not merely at least L; any surplus points must be unassigned.
      ASSERT_EQ(sizes, std::vector<std::uint64_t>(i + 1, L));
      for (const E& e : b) ASSERT_FALSE(state.has_edge(e.center_idx, e.point));
      // Removing the bucket may drop the flow below the target, but it must still be the maximum
      // for the earlier edges alone.
      ASSERT_EQ(state.flow, max_assignment(only_earlier, L));
      ASSERT_EQ(check_invariants(state, L), std::nullopt);
    }
    ++checked;
  }
  // Guards against the skips above discarding so many trials that the test passes without checking
  // much.
  EXPECT_GT(checked, 500);
}

}  // namespace
}  // namespace lomvar::phase2
