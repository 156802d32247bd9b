#include "phase2/edge_slabs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "phase2/reference.hpp"
#include "support/internal_error.hpp"

namespace lomvar::phase2 {
namespace {

using testing::random_space;
using testing::space_of;

// Every edge, fully sorted: what the slabs must reproduce position by position.
template <class I>
std::vector<Edge<I>> sorted_edges(const SpaceND& space, const std::vector<Point>& centers) {
  std::vector<Edge<I>> edges;
  for (std::size_t c = 0; c < centers.size(); ++c) {
    for (std::uint64_t p = 0; p < space.size(); ++p) {
      edges.push_back(Edge<I>{space.dist(Point{p}, centers[c]), static_cast<I>(c), static_cast<I>(p)});
    }
  }
  std::sort(edges.begin(), edges.end(), [](const Edge<I>& a, const Edge<I>& b) { return a < b; });
  return edges;
}

// After every slab the edges built so far are the prefix of the sorted list, up to the
// slab's bound; in the end all of them. Grids give many equal distances (ties broken by
// center, then point), repeated centers give equal edges but for the center.
template <class I>
void expect_slabs_follow_the_order(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int trial = 0; trial < 120; ++trial) {
    const std::size_t n = 1 + rng() % (trial < 100 ? 60 : 5000);
    const std::size_t k = 1 + rng() % 7;
    const SpaceND space = random_space(rng, n, 1 + rng() % 3, trial % 2 == 0);
    std::vector<Point> centers;
    for (std::size_t c = 0; c < k; ++c) centers.push_back(Point{rng() % n});
    const std::uint64_t L = rng() % (n / k + 1);
    const std::string where = "trial " + std::to_string(trial);
    const std::vector<Edge<I>> expected = sorted_edges<I>(space, centers);
    for (const std::size_t threads : {1, 3}) {
      ThreadPool pool(threads);
      EdgeSlabs<I> copy = make_edge_slabs<I>(space, centers, L);
      std::size_t previous = 0;
      while (copy.extend(pool)) {
        ASSERT_GT(copy.size(), previous) << where;
        previous = copy.size();
        for (std::size_t e = 0; e < copy.size(); ++e) {
          ASSERT_EQ(copy[e], expected[e]) << where << " position " << e;
        }
        if (!copy.complete) {
          ASSERT_LE(expected[copy.size() - 1].dist, copy.upper) << where;
          if (copy.size() < expected.size()) {
            ASSERT_GT(expected[copy.size()].dist, copy.upper) << where;
          }
        }
      }
      ASSERT_TRUE(copy.complete) << where;
      ASSERT_EQ(copy.size(), expected.size()) << where;
      EXPECT_FALSE(copy.extend(pool)) << where;
    }
  }
}

TEST(EdgeSlabs, FollowTheEdgeOrderWithCompactKeys) { expect_slabs_follow_the_order<std::uint32_t>(41); }

TEST(EdgeSlabs, FollowTheEdgeOrderWithWideKeys) { expect_slabs_follow_the_order<std::uint64_t>(42); }

// Slabs that share centers with an earlier run's slabs, taken after any number of that
// run's slabs (none, some, all): the shared centers are a prefix of the earlier list, or any
// of its centers in their order between other centers. The edges up to the earlier bound
// come in full order, one pass for the other centers (none when every center is shared),
// and extending from there follows the order to the end.
template <class I>
void expect_shared_slabs_follow_the_order(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // The last trials hold enough keys for the merge to run in several parts.
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = trial < 50 ? 1 + rng() % 80 : trial < 58 ? 1 + rng() % 5000 : 40000;
    const std::size_t k = trial < 58 ? 1 + rng() % 6 : 6;
    const SpaceND space = random_space(rng, n, 2, trial % 2 == 0);
    std::vector<Point> before;
    for (std::size_t c = 0; c < k; ++c) before.push_back(Point{rng() % n});
    std::vector<Point> centers;
    std::vector<std::size_t> from_earlier;
    const auto add_other = [&] {
      centers.push_back(Point{rng() % n});
      from_earlier.push_back(kNotShared);
    };
    if (trial % 2 == 0) {
      const std::size_t shared = rng() % (k + 1);
      for (std::size_t c = 0; c < shared; ++c) {
        centers.push_back(before[c]);
        from_earlier.push_back(c);
      }
    } else {
      for (std::size_t c = 0; c < k; ++c) {
        if (rng() % 3 == 0) add_other();
        if (rng() % 3 != 0) {
          centers.push_back(before[c]);
          from_earlier.push_back(c);
        }
      }
    }
    const std::size_t more = rng() % 4;
    for (std::size_t j = 0; j < more || centers.empty(); ++j) add_other();
    const std::size_t m = centers.size();
    const std::size_t shared =
        m - static_cast<std::size_t>(std::count(from_earlier.begin(), from_earlier.end(), kNotShared));
    const std::uint64_t L = rng() % (n / m + 1);
    const std::vector<Edge<I>> expected = sorted_edges<I>(space, centers);
    ThreadPool pool(1 + trial % 3);
    EdgeSlabs<I> earlier = make_edge_slabs<I>(space, before, rng() % (n / k + 1));
    for (std::size_t built = 0;; ++built) {
      const std::string where = "trial " + std::to_string(trial) + " shared " +
                                std::to_string(shared) + " after " + std::to_string(built);
      EdgeSlabs<I> slabs = make_edge_slabs_sharing<I>(pool, space, centers, L, earlier, from_earlier);
      ASSERT_EQ(slabs.passes, shared > 0 && earlier.started && shared < m ? 1u : 0u) << where;
      std::size_t previous = 0;
      do {
        ASSERT_GE(slabs.size(), previous) << where;
        previous = slabs.size();
        for (std::size_t e = 0; e < slabs.size(); ++e) {
          ASSERT_EQ(slabs[e], expected[e]) << where << " position " << e;
        }
        if (slabs.started && !slabs.complete && slabs.size() < expected.size()) {
          ASSERT_GT(expected[slabs.size()].dist, slabs.upper) << where;
        }
      } while (slabs.extend(pool));
      ASSERT_EQ(slabs.size(), expected.size()) << where;
      if (!earlier.extend(pool)) break;
    }
  }
}

// The split of an edge id center·n + point by multiplication gives the quotient of the
// division for every n the compact keys allow, at both ends of the id range.
// The sweep's way of reading: each slab is read while the pool still sorts its buckets
// (`advance` and `ready_end`). Slabs large enough to overlap, with ties (grids) and without,
// a reader that pauses so that the workers run ahead and one that does not, so that it
// sorts buckets itself; reads stopping early leave a sorting to be joined when the slabs
// go, and a settle in the middle must hand over every key in order.
template <class I>
void expect_overlapped_reads_follow_the_order(std::uint64_t seed) {
  struct Case {
    std::size_t n, k, threads;
    bool grid, pause;
    double stop;  // share of the edges read before the slabs are dropped (1: all)
    double settle_at;  // share at which settle() runs (above 1: never)
  };
  const Case cases[] = {
      {40000, 3, 1, false, false, 1.0, 2.0},  {40000, 3, 2, true, true, 1.0, 2.0},
      {70001, 8, 5, false, true, 1.0, 0.3},   {70001, 8, 2, true, false, 1.0, 0.05},
      {50000, 6, 5, false, false, 0.01, 2.0}, {50000, 6, 2, false, true, 0.2, 2.0},
  };
  std::mt19937_64 rng(seed);
  for (const Case& c : cases) {
    const SpaceND space = random_space(rng, c.n, 2, c.grid);
    std::vector<Point> centers;
    for (std::size_t j = 0; j < c.k; ++j) centers.push_back(Point{rng() % c.n});
    const std::vector<Edge<I>> expected = sorted_edges<I>(space, centers);
    const std::string where = "n " + std::to_string(c.n) + " threads " + std::to_string(c.threads);
    ThreadPool pool(c.threads);
    EdgeSlabs<I> slabs = make_edge_slabs<I>(space, centers, c.n / c.k);
    const auto stop = static_cast<std::size_t>(c.stop * static_cast<double>(expected.size()));
    const auto settle_at = static_cast<std::size_t>(c.settle_at * static_cast<double>(expected.size()));
    bool overlapped = false;
    std::size_t next = 0;
    while (next < stop) {
      if (next == slabs.ready_end()) {
        if (!slabs.advance(pool)) break;
        overlapped |= slabs.sorting != nullptr;
        continue;
      }
      ASSERT_EQ(slabs[next], expected[next]) << where << " position " << next;
      if (c.pause && next % 30000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (++next == settle_at) {
        slabs.settle();
        ASSERT_EQ(slabs.ready_end(), slabs.size()) << where;
        for (std::size_t e = 0; e < slabs.size(); ++e) ASSERT_EQ(slabs[e], expected[e]) << where << " position " << e;
      }
    }
    EXPECT_TRUE(overlapped) << where;
    if (c.stop >= 1.0) {
      EXPECT_TRUE(slabs.complete) << where;
      EXPECT_EQ(next, expected.size()) << where;
      EXPECT_EQ(slabs.sorting, nullptr) << where;
    }
  }
}

TEST(EdgeSlabs, ReadWhileSortingFollowTheEdgeOrder) {
  expect_overlapped_reads_follow_the_order<std::uint32_t>(43);
  expect_overlapped_reads_follow_the_order<std::uint64_t>(44);
}

TEST(EdgeSlabs, CompactIdsSplitLikeADivision) {
  std::mt19937_64 rng(43);
  std::vector<std::uint64_t> sizes{2, 3, 7, 64, 1000, 65'535, 65'536, 1'000'003,
                                   (std::uint64_t{1} << 31) + 1, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (int extra = 0; extra < 40; ++extra) sizes.push_back(2 + rng() % 0xFFFFFFFDu);
  for (const std::uint64_t n : sizes) {
    EdgeSlabs<std::uint32_t> slabs;
    slabs.n = n;
    slabs.inverse = split_inverse(n);
    ASSERT_NE(slabs.inverse, 0u) << n;
    const std::uint64_t top = 0xFFFFFFFFu;
    std::vector<std::uint64_t> ids{0, 1, n - 1, n, top, top - 1, top / n * n, top / n * n - 1};
    for (int r = 0; r < 200; ++r) ids.push_back(rng() % (top + 1));
    for (const std::uint64_t id : ids) {
      slabs.keys.assign(1, (std::uint64_t{std::bit_cast<std::uint32_t>(1.5f)} << 32) | id);
      const Edge<std::uint32_t> edge = slabs[0];
      ASSERT_EQ(edge.center_idx, id / n) << "n " << n << " id " << id;
      ASSERT_EQ(edge.point, id % n) << "n " << n << " id " << id;
      ASSERT_EQ(edge.dist, 1.5f);
    }
  }
  EXPECT_EQ(split_inverse(0), 0u);
  EXPECT_EQ(split_inverse(1), 0u);
  EXPECT_EQ(split_inverse(std::uint64_t{1} << 32), 0u);
}

TEST(EdgeSlabs, SharedWithAnEarlierRunFollowTheEdgeOrder) {
  expect_shared_slabs_follow_the_order<std::uint32_t>(43);
  expect_shared_slabs_follow_the_order<std::uint64_t>(44);
}

// A shared center must be the earlier center at that position, and the positions ascend.
TEST(EdgeSlabs, SharingNeedsTheSameCentersInTheSameOrder) {
  const SpaceND space = space_of({{0}, {1}, {2}, {3}});
  ThreadPool pool(1);
  const EdgeSlabs<std::uint32_t> earlier =
      make_edge_slabs<std::uint32_t>(space, {Point{0}, Point{3}}, 1);
  const struct {
    std::vector<Point> centers;
    std::vector<std::size_t> from;
  } cases[] = {{{Point{1}, Point{3}}, {0, 1}},
               {{Point{3}, Point{0}}, {1, 0}},
               {{Point{0}}, {2}},
               {{Point{0}, Point{3}}, {0}}};
  for (const auto& c : cases) {
    EXPECT_EQ(testing_support::internal_error_message([&] {
                make_edge_slabs_sharing<std::uint32_t>(pool, space, c.centers, 1, earlier, c.from);
              }),
              "The shared edges must be those of the same centers of the same points, in the "
              "same order.");
  }
}

// Infinite distances belong to the last slab; a NaN distance (infinite coordinates on
// both sides) cannot be ordered.
TEST(EdgeSlabs, InfiniteDistancesComeLastAndNaNIsRefused) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const SpaceND space = space_of({{0}, {1}, {kInf}, {2}});
  ThreadPool pool(2);
  EdgeSlabs<std::uint32_t> slabs = make_edge_slabs<std::uint32_t>(space, {Point{0}, Point{3}}, 1);
  while (slabs.extend(pool)) {
  }
  ASSERT_EQ(slabs.size(), 8u);
  EXPECT_EQ(slabs[6], (Edge<std::uint32_t>{kInf, 0, 2}));
  EXPECT_EQ(slabs[7], (Edge<std::uint32_t>{kInf, 1, 2}));
  EXPECT_EQ(testing_support::internal_error_message(
                [&] { make_edge_slabs<std::uint32_t>(space, {Point{0}, Point{2}}, 1); }),
            "two values could not be ordered (a distance is NaN)");
}

// A slab's buckets follow the distance order: every distance of the slab goes to the
// number of cuts below it, the cuts ascend, and the count grows with the keys the slab is
// expected to hold up to its caps (the sample distances inside, the counts of all parts).
TEST(SlabBuckets, CutTheSlabInDistanceOrder) {
  std::mt19937_64 rng(44);
  std::vector<float> sample;
  for (int s = 0; s < 65536; ++s) sample.push_back(static_cast<float>(rng() % 5000) / 7.0f);
  std::sort(sample.begin(), sample.end());
  struct Case {
    float lo, hi;
    double edges;
    std::size_t parts, at_least, at_most;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{-inf, 0.05f, 1e9, 10, 1, 1},      // too few sample values inside
                        Case{-inf, 50.0f, 1e5, 10, 64, 64},     // few keys: the fewest buckets
                        Case{-inf, 50.0f, 1e9, 10, 128, 1024},  // many keys: more
                        Case{100.0f, inf, 1e12, 10, 1024, 1024},
                        Case{100.0f, inf, 1e12, 1 << 16, 1, 64}}) {  // many parts: capped
    const SlabBuckets buckets = slab_buckets(sample, c.lo, c.hi, c.edges, c.parts);
    const std::size_t count = buckets.count();
    EXPECT_GE(count, c.at_least) << c.hi << " " << c.edges;
    EXPECT_LE(count, c.at_most) << c.hi << " " << c.edges;
    EXPECT_EQ(count & (count - 1), 0u);
    EXPECT_TRUE(std::is_sorted(buckets.cuts.begin(), buckets.cuts.end()));
    for (int probe = 0; probe < 2000; ++probe) {
      const float d = probe < 1000 ? sample[rng() % sample.size()]
                                   : static_cast<float>(rng() % 800000) / 1000.0f;
      const auto bits = std::bit_cast<std::uint32_t>(d);
      const auto expected = static_cast<std::size_t>(
          std::lower_bound(buckets.cuts.begin(), buckets.cuts.end() - 1, bits) -
          buckets.cuts.begin());
      ASSERT_EQ(buckets.of(d), expected) << d;
    }
    EXPECT_EQ(buckets.of(inf), count - 1);
  }
}

TEST(SortKeys, SortsTheTailLikeStdSort) {
  std::mt19937_64 rng(43);
  std::vector<std::uint64_t> scratch;
  for (const std::size_t m : {0u, 1u, 100u, 5000u, 70000u}) {
    for (const std::uint64_t mask :
         {~std::uint64_t{0}, std::uint64_t{0xFF00FF0000000FFF}, std::uint64_t{0},
          // Few high halves (distances), so long runs of equal ones order by their low halves.
          std::uint64_t{0x0000000300FFFFFF}, std::uint64_t{0x0000000100000001}}) {
      std::vector<std::uint64_t> keys{7, 3, 5};
      for (std::size_t e = 0; e < m; ++e) keys.push_back((rng() & mask) | 0x10);
      std::vector<std::uint64_t> expected = keys;
      std::sort(expected.begin() + 3, expected.end());
      sort_keys(keys, 3, scratch);
      EXPECT_EQ(keys, expected) << m << " " << mask;
    }
  }
}

}  // namespace
}  // namespace lomvar::phase2
