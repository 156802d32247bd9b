#include "phase2/make_private.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "phase2/reference.hpp"
#include "phase2/sweep.hpp"
#include "support/internal_error.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

using phase2::testing::nearest_center_distance;
using phase2::testing::optimal_flow_radius;
using phase2::testing::random_space;
using phase2::testing::space_of;

Centers random_centers(std::mt19937_64& rng, std::size_t n, std::size_t k) {
  Centers centers;
  for (std::size_t j = 0; j < k; ++j) centers.push_back(rng() % n);
  return centers;
}

// The first `count` centers.
Centers prefix_of(const Centers& centers, std::size_t count) {
  return Centers{std::vector<std::uint64_t>(
      centers.indices.begin(), centers.indices.begin() + static_cast<std::ptrdiff_t>(count))};
}

using testing_support::internal_error_message;

// Each C_i: the first i+1 centers, every point assigned, every center with at least L
// points, the stored radius exact, and that radius the optimum — the larger of the
// smallest threshold at which every center can receive L points (by an independent
// maximum flow) and the farthest distance of a point to its nearest center.
void expect_optimal(const SpaceND& space, std::uint64_t L, const Centers& centers,
                    const std::vector<CompactClustering>& result, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(result.size(), centers.size());
  const std::size_t n = space.size();
  for (std::size_t i = 0; i < result.size(); ++i) {
    SCOPED_TRACE("C_" + std::to_string(i));
    const Clustering c = result[i].expand(space);
    ASSERT_EQ(c.centers.indices, prefix_of(centers, i + 1).indices);
    ASSERT_EQ(c.center_of.size(), n);
    std::vector<std::uint64_t> sizes(i + 1, 0);
    float radius = kMinF32;
    float nearest = kMinF32;
    for (std::size_t p = 0; p < n; ++p) {
      ASSERT_LE(c.center_of[p], i) << "point " << p;
      ++sizes[c.center_of[p]];
      radius = std::max(radius, space.dist(Point{p}, Point{centers[c.center_of[p]]}));
      nearest = std::max(nearest, nearest_center_distance(space, centers, i, p));
    }
    ASSERT_EQ(c.sizes, sizes);
    for (const std::uint64_t size : sizes) ASSERT_GE(size, L);
    for (std::size_t j = 0; j <= i; ++j) {
      ASSERT_EQ(c.get_cluster(j, space).size(), sizes[j]);
    }
    ASSERT_TRUE(c.radius_up_to_date);
    ASSERT_EQ(c.radius, radius);
    ASSERT_EQ(c.radius, std::max(optimal_flow_radius(space, centers, i, L), nearest));
  }
}

void expect_same(const std::vector<CompactClustering>& a, const std::vector<CompactClustering>& b,
                 const std::string& where) {
  ASSERT_EQ(a.size(), b.size()) << where;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].centers.indices, b[i].centers.indices) << where << " C_" << i;
    EXPECT_EQ(a[i].center_of, b[i].center_of) << where << " C_" << i;
    EXPECT_EQ(a[i].sizes, b[i].sizes) << where << " C_" << i;
    EXPECT_EQ(a[i].radius, b[i].radius) << where << " C_" << i;
  }
}

void expect_same(const std::vector<Clustering>& a, const std::vector<Clustering>& b,
                 const std::string& where) {
  ASSERT_EQ(a.size(), b.size()) << where;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].centers.indices, b[i].centers.indices) << where << " C_" << i;
    EXPECT_EQ(a[i].center_of, b[i].center_of) << where << " C_" << i;
    EXPECT_EQ(a[i].clusters, b[i].clusters) << where << " C_" << i;
    EXPECT_EQ(a[i].sizes, b[i].sizes) << where << " C_" << i;
    EXPECT_EQ(a[i].radius, b[i].radius) << where << " C_" << i;
  }
}

TEST(MakePrivate, RandomInstancesAreOptimalForEveryPrefix) {
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 4000; ++trial) {
    const std::size_t n = 1 + rng() % 12;
    const std::size_t k = 1 + rng() % 5;
    const SpaceND space = random_space(rng, n, 1 + rng() % 3, trial % 2 == 0);
    Centers centers;
    // Distinct centers mostly; sometimes repeats (each copy must still get L points).
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t c = 0; c < k; ++c) {
      centers.push_back(trial % 5 == 0 || c >= n ? rng() % n : order[c]);
    }
    const std::uint64_t most = n / k;
    // Every third trial uses the largest bound, where k·L may equal n.
    const std::uint64_t L = trial % 3 == 0 ? most : rng() % (most + 1);
    const std::string where = "trial " + std::to_string(trial) + " n=" + std::to_string(n) +
                              " k=" + std::to_string(k) + " L=" + std::to_string(L) +
                              " centers " + to_string(centers);
    const std::vector<CompactClustering> result = make_private(space, L, centers, 1 + trial % 3);
    expect_optimal(space, L, centers, result, where);
    if (HasFatalFailure()) return;
  }
}

TEST(MakePrivate, LargerInstancesAreOptimalForEveryPrefix) {
  std::mt19937_64 rng(32);
  const struct {
    std::size_t n, k, dim;
    std::uint64_t L;
    bool grid;
  } cases[] = {{400, 8, 2, 12, false}, {400, 8, 2, 50, false}, {300, 6, 3, 20, true},
               {250, 10, 1, 25, true}, {500, 4, 5, 125, false}};
  for (const auto& c : cases) {
    const SpaceND space = random_space(rng, c.n, c.dim, c.grid);
    const Centers centers = random_centers(rng, c.n, c.k);
    const auto result = make_private(space, c.L, centers, 4);
    expect_optimal(space, c.L, centers, result, "n=" + std::to_string(c.n) + " L=" + std::to_string(c.L));
  }
}

// The last trials are large enough for every stage to run on the pool; in the very last
// the records' k·n entries are enough for their first touch to run beside the sweep.
TEST(MakePrivate, SameResultForEveryThreadCountAndIndexWidth) {
  std::mt19937_64 rng(33);
  for (int trial = 0; trial < 45; ++trial) {
    const std::size_t n = trial == 44 ? 140000 : trial < 40 ? 20 + rng() % 200 : 20000 + rng() % 20000;
    const std::size_t k = trial == 44 ? 8 : 1 + rng() % 9;
    const SpaceND space = random_space(rng, n, 2, trial % 2 == 0);
    const Centers centers = random_centers(rng, n, k);
    const std::uint64_t L = rng() % (n / k + 1);
    const auto one = make_private(space, L, centers, 1);
    const std::string where = "trial " + std::to_string(trial);
    for (const std::size_t threads : {2, 5, 8}) {
      expect_same(one, make_private(space, L, centers, threads), where);
    }
    expect_same(one, phase2::make_private_with<std::uint64_t>(space, L, centers, 3, false), where);
    // Keeping only the last clustering gives exactly the last of the full result, and
    // so does a run on a prefix of the centers for the clustering of that prefix (the
    // rerun of the solver relies on it).
    expect_same({one.back().expand(space)}, {make_private_last(space, L, centers, 2)},
                where + " last only");
    const std::size_t m = 1 + rng() % k;
    if (L <= n / m) {
      expect_same({one[m - 1].expand(space)}, {make_private_last(space, L, prefix_of(centers, m), 2)},
                  where + " prefix of " + std::to_string(m));
    }
  }
}

// At k·L = n every point is in the private assignment, and the last clustering is completed
// from each point's own center alone: the same record as the completion over every center
// (the last of a full run), optimal, for every thread count and index width; ties (grids,
// repeated points) and a repeated center included.
TEST(MakePrivate, LastAtFullCapacityMatchesTheCompletionOverEveryCenter) {
  struct Case {
    std::size_t n;
    std::size_t k;
    bool grid;
    bool repeat_center;
  };
  const Case cases[] = {{12, 3, true, false},    {60, 4, false, false},   {200, 5, true, true},
                        {210, 7, false, true},   {20000, 8, true, false}, {30000, 20, false, false},
                        {3, 3, false, false}};
  std::mt19937_64 rng(35);
  for (const Case& c : cases) {
    const SpaceND space = random_space(rng, c.n, 2, c.grid);
    Centers centers = random_centers(rng, c.n, c.k);
    if (c.repeat_center) centers.indices[1] = centers.indices[0];
    const std::uint64_t L = c.n / c.k;
    const std::string where = "n " + std::to_string(c.n) + " k " + std::to_string(c.k);
    const auto all = make_private(space, L, centers, 2);
    // The independent maximum flow of every prefix is for small instances only.
    if (c.n <= 1000) expect_optimal(space, L, centers, all, where);
    for (const std::size_t threads : {1, 2, 5}) {
      expect_same({all.back().expand(space)}, {make_private_last(space, L, centers, threads)},
                  where + " threads " + std::to_string(threads));
    }
    auto wide = phase2::make_private_with<std::uint64_t>(space, L, centers, 3, true);
    expect_same({all.back()}, wide, where + " 64-bit");
  }
}

// The rerun of the solver reads the edges of the centers its list shares with phase 2's
// list from phase 2's run. Whatever is shared (nothing, one center, all of a shorter list,
// a longer list, the list without some of its centers, a list that needs edges beyond those
// phase 2 built, all edges built already), the result is exactly that of a run without them.
TEST(MakePrivate, SharedEdgesOfAnEarlierRunGiveTheSameResult) {
  std::mt19937_64 rng(34);
  const struct {
    std::size_t n, k, m, shared;
    bool drop;        // the shared centers: every other one of the earlier list, else a prefix
    std::uint64_t L;  // of the later run; the earlier one uses L/2 and L
  } cases[] = {{300, 6, 6, 0, false, 20},      {300, 6, 6, 1, false, 20},
               {300, 6, 6, 5, false, 30},      {400, 8, 5, 5, false, 40},
               {400, 8, 10, 8, false, 25},     {250, 5, 5, 4, false, 50},
               {300, 8, 6, 4, true, 30},       {30000, 8, 8, 7, false, 900},
               {30000, 8, 8, 6, false, 3750},  {30000, 20, 20, 18, false, 375},
               {30000, 20, 20, 10, true, 375}, {40, 4, 4, 3, false, 10}};
  for (const auto& c : cases) {
    const std::string where = "n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) +
                              " m=" + std::to_string(c.m) + " shared=" + std::to_string(c.shared) +
                              (c.drop ? " dropping" : "") + " L=" + std::to_string(c.L);
    const SpaceND space = random_space(rng, c.n, 3, false);
    const Centers first = random_centers(rng, c.n, c.k);
    Centers later;
    for (std::size_t j = 0; j < c.shared; ++j) later.push_back(first[c.drop ? 2 * j + 1 : j]);
    while (later.size() < c.m) {
      const std::uint64_t other = rng() % c.n;
      // The first center after a shared prefix differs from the earlier list's.
      if (!c.drop && later.size() == c.shared && c.shared < c.k && other == first[c.shared]) continue;
      later.push_back(other);
    }
    for (const std::uint64_t earlier_bound : {c.L / 2, c.L}) {
      PrivateEdges edges;
      const auto all = make_private(space, earlier_bound, first, 2, &edges);
      expect_same(all, make_private(space, earlier_bound, first, 2), where + " keeping");
      for (const std::size_t threads : {1, 3}) {
        expect_same({make_private_last(space, c.L, later, threads)},
                    {make_private_last(space, c.L, later, threads, &edges)},
                    where + " earlier L=" + std::to_string(earlier_bound) + " threads " +
                        std::to_string(threads));
      }
    }
  }
}

// Four points and two centers where a point that reached a center by an augmentation
// later has to move along an edge it had before: the optimum sqrt(13) must be found.
TEST(MakePrivate, PointMovesAlongAnOlderEdge) {
  const SpaceND space = space_of({{3, 1}, {3, 2}, {0, 0}, {1, 4}});
  const Centers centers{{0, 2}};
  const std::uint64_t L = 2;
  const float optimum = std::sqrt(13.0f);
  ASSERT_EQ(space.dist(Point{0}, Point{3}), optimum);
  const auto result = make_private(space, L, centers, 1);
  EXPECT_EQ(result[1].radius, optimum);
  expect_optimal(space, L, centers, result, "make_private");
}

TEST(MakePrivate, OneCenterTakesEveryPoint) {
  const SpaceND space = space_of({{0}, {1}, {5}, {2}});
  const auto result = make_private(space, 2, Centers{{0}}, 2);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].expand(space).center_of, std::vector<std::uint64_t>(4, 0));
  EXPECT_EQ(result[0].radius, 5.0f);
}

TEST(MakePrivate, BoundZeroSendsEveryPointToItsNearestCenter) {
  std::mt19937_64 rng(34);
  const SpaceND space = random_space(rng, 30, 2, false);
  const Centers centers{{3, 17, 8, 25}};
  const auto result = make_private(space, 0, centers, 2);
  for (std::size_t i = 0; i < centers.size(); ++i) {
    Clustering nearest = Clustering::make(prefix_of(centers, i + 1),
                                          std::vector<std::uint64_t>(30, kUnassigned), space);
    nearest.fill_up(space);
    expect_same({result[i].expand(space)}, {nearest}, "C_" + std::to_string(i));
  }
}

TEST(MakePrivate, EveryPointACenterWithBoundOne) {
  const SpaceND space = space_of({{0, 0}, {1, 0}, {0, 3}, {7, 7}, {2, 2}});
  const Centers centers{{4, 0, 3, 1, 2}};
  const auto result = make_private(space, 1, centers, 3);
  expect_optimal(space, 1, centers, result, "all points");
  EXPECT_EQ(result[4].radius, 0.0f);
}

TEST(MakePrivate, TwoFarCentersWithHalfThePointsEach) {
  const SpaceND space = space_of({{0, 0}, {100, 0}, {1, 0}, {101, 1}, {0, 2}, {99, 0}});
  const auto result = make_private(space, 3, Centers{{0, 1}}, 2);
  EXPECT_EQ(result[1].expand(space).center_of, (std::vector<std::uint64_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(result[1].radius, 2.0f);
}

TEST(MakePrivate, RepeatedCenterGivesEachCopyItsPoints) {
  const SpaceND space = space_of({{0}, {1}, {2}, {3}, {10}});
  const auto result = make_private(space, 2, Centers{{0, 0}}, 2);
  EXPECT_EQ(result[1].sizes[0] + result[1].sizes[1], 5u);
  EXPECT_GE(result[1].sizes[0], 2u);
  EXPECT_GE(result[1].sizes[1], 2u);
  EXPECT_EQ(result[1].radius, 10.0f);
  expect_optimal(space, 2, Centers{{0, 0}}, result, "repeated");
}

TEST(MakePrivate, BadInputEndsWithAClearError) {
  const SpaceND space = space_of({{0}, {1}, {2}});
  const struct {
    std::vector<std::uint64_t> centers;
    std::uint64_t L;
    std::size_t threads;
    const char* message;
  } cases[] = {
      {{}, 1, 2, "There need to be at least one center."},
      {{0, 3}, 1, 2, "Error: Some center is not a point of the current space."},
      {{0, 1}, 2, 2,
       "Not enough points (n = 3) to satisfy the privacy_bound of 2 for k = 2 centers."},
      {{0}, std::uint64_t{1} << 63, 2,
       "Not enough points (n = 3) to satisfy the privacy_bound of 9223372036854775808 for k = 1 "
       "centers."},
      {{0}, 1, 0, "A thread pool needs at least one thread."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal_error_message([&] { make_private(space, c.L, Centers{c.centers}, c.threads); }),
              c.message);
  }
}

// A center at an infinite coordinate is at distance NaN from itself: every bound ends
// the run with the same error, also the bound 0, for which the sweep reads no edge, and
// on a space large enough that the threshold sample leaves that point out (point 1).
TEST(MakePrivate, NaNDistanceEndsTheRunForEveryBound) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (const std::size_t n : {300, 100000}) {
    std::vector<std::vector<float>> rows;
    for (std::size_t p = 0; p < n; ++p) rows.push_back({static_cast<float>(p % 1000)});
    rows[1] = {kInf};
    const SpaceND space = space_of(rows);
    for (const std::uint64_t L : {0, 1, 100}) {
      EXPECT_EQ(internal_error_message([&] { make_private(space, L, Centers{{3, 1}}, 2); }),
                "two values could not be ordered (a distance is NaN)")
          << n << " " << L;
    }
    // Every point private: the last clustering alone needs no distance to another center.
    EXPECT_EQ(internal_error_message([&] { make_private_last(space, n / 2, Centers{{3, 1}}, 2); }),
              "two values could not be ordered (a distance is NaN)")
        << n << " full";
  }
}

// Ten million centers on ten million points would need about a petabyte of edges: refused
// before anything is allocated.
TEST(MakePrivate, EdgesBeyondTheMachinesMemoryAreRefused) {
  const std::uint64_t n = 10'000'000;
  PointRows rows;
  rows.count = n;
  rows.dim = 0;
  const SpaceND space = SpaceND::by_ndpoints(std::move(rows), std::vector<std::uint64_t>(n, 0));
  Centers centers;
  for (std::uint64_t i = 0; i < n; ++i) centers.push_back(i);
  const std::string message = internal_error_message([&] { make_private(space, 0, centers, 2); });
  EXPECT_EQ(message.rfind("The private assignment for 10000000 centers and 10000000 points needs ", 0),
            0u)
      << message;
  EXPECT_NE(message.find(" GiB of memory of this machine."), std::string::npos) << message;
}

// Without the caller's guarantee n ≥ k·L the sweep would run out of edges; it says so.
TEST(MakePrivate, SweepPastTheLastEdgeIsAnError) {
  const SpaceND space = space_of({{0}, {1}, {2}});
  const Centers centers{{0, 2}};
  ThreadPool pool(1);
  auto slabs = phase2::make_edge_slabs<std::uint32_t>(space, centers.get_all(space), 2);
  const std::string message =
      internal_error_message([&] { phase2::sweep<std::uint32_t>(pool, 2, 2, slabs); });
  EXPECT_NE(message.find("ran past the last of 6 edges"), std::string::npos) << message;
}

// Point ranges of the parallel completion are a few thousand points long: the larger
// cases span several, with a partial last one. Records of every prefix, or of a few.
TEST(CompleteClusterings, MatchFillUpExactly) {
  std::mt19937_64 rng(35);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = trial < 50 ? 1 + rng() % 70 : 16384 * 2 + rng() % 20000;
    const std::size_t k = 1 + rng() % 6;
    const SpaceND space = random_space(rng, n, 2, trial % 2 == 0);
    const Centers centers = random_centers(rng, n, k);
    std::vector<Clustering> slow;
    std::vector<CompactClustering> records;
    for (std::size_t i = 0; i < k; ++i) {
      if (trial % 4 == 3 && i + 1 < k && rng() % 2 == 0) continue;
      std::vector<std::uint64_t> center_of(n, kUnassigned);
      CompactClustering record;
      record.centers = prefix_of(centers, i + 1);
      record.center_of.assign(n, CompactClustering::kNoCenter);
      for (std::size_t p = 0; p < n; ++p) {
        if (rng() % 3 != 0) continue;
        center_of[p] = rng() % (i + 1);
        record.center_of[p] = static_cast<std::uint32_t>(center_of[p]);
      }
      slow.push_back(Clustering::make(prefix_of(centers, i + 1), center_of, space));
      records.push_back(std::move(record));
    }
    for (Clustering& c : slow) c.fill_up(space);
    for (const std::size_t threads : {1, 4}) {
      std::vector<CompactClustering> fast = records;
      ThreadPool pool(threads);
      phase2::complete_clusterings(pool, fast, space, centers.get_all(space));
      std::vector<Clustering> expanded;
      for (const CompactClustering& c : fast) expanded.push_back(c.expand(space));
      expect_same(expanded, slow, "trial " + std::to_string(trial));
    }
  }
}

// The records written from a sweep's changes inside the completion equal the records
// written first and completed afterwards: changes of a point in several steps, points never
// changed, points unassigned again, and ranges of the completion with no change at all.
TEST(CompleteFromChanges, SameRecordsAsCompletingWrittenOnes) {
  std::mt19937_64 rng(36);
  for (int trial = 0; trial < 30; ++trial) {
    const std::size_t n = trial < 24 ? 1 + rng() % 90 : 20000 + rng() % 30000;
    const std::size_t k = 1 + rng() % 6;
    const SpaceND space = random_space(rng, n, 2, trial % 2 == 0);
    const Centers centers = random_centers(rng, n, k);
    std::vector<phase2::Change<std::uint32_t>> changes;
    std::vector<std::uint32_t> now(n, CompactClustering::kNoCenter);
    std::vector<CompactClustering> written, bare;
    for (std::size_t i = 0; i < k; ++i) {
      // Only points below a moving limit change, so that some ranges have none.
      const std::size_t limit = 1 + rng() % n;
      for (std::size_t p = 0; p < limit; ++p) {
        if (rng() % 4 != 0) continue;
        const std::uint32_t entry =
            rng() % 5 == 0 ? CompactClustering::kNoCenter : static_cast<std::uint32_t>(rng() % (i + 1));
        changes.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(i), entry});
        now[p] = entry;
      }
      CompactClustering record;
      record.centers = prefix_of(centers, i + 1);
      bare.push_back(record);
      record.center_of = now;
      written.push_back(std::move(record));
    }
    for (const std::size_t threads : {1, 3}) {
      ThreadPool pool(threads);
      std::vector<CompactClustering> expected = written;
      phase2::complete_clusterings(pool, expected, space, centers.get_all(space));
      std::vector<CompactClustering> got = bare;
      phase2::complete_from_changes(pool, got, space, centers.get_all(space), changes);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t r = 0; r < got.size(); ++r) {
        const std::string where = "trial " + std::to_string(trial) + " record " + std::to_string(r);
        EXPECT_EQ(got[r].center_of, expected[r].center_of) << where;
        EXPECT_EQ(got[r].sizes, expected[r].sizes) << where;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r].radius),
                  std::bit_cast<std::uint32_t>(expected[r].radius)) << where;
      }
    }
  }
}

TEST(CompactIndices, ChosenOnlyWhenEveryEdgePositionFits) {
  const struct {
    std::uint64_t n, k;
    bool fits;
  } cases[] = {{1, 1, true},
               {1'000'000, 20, true},
               {65'535, 65'537, true},
               {65'536, 65'536, false},
               {4'294'967'294, 1, true},
               {4'294'967'295, 1, false},
               {1, 4'294'967'295, false},
               {0, 7, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(phase2::fits_compact_indices(c.n, c.k), c.fits) << c.n << " " << c.k;
  }
}

}  // namespace
}  // namespace lomvar
