/*
 * Checks the division of an edge list into buckets that are ordered among each other but not
 * sorted inside. max_bucket_size derives the limit s from the numbers of points and centers, and
 * put_into_buckets_recursion halves the list in place until no part exceeds s. put_into_buckets
 * does this on a given number of threads and must leave the same list and buckets. A bucket is
 * only a start and a length, so it has meaning only together with the reordered list.
 */
#include "phase2/buckets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "utilities/error.hpp"

namespace lomvar::phase2 {
namespace {

using E = Edge<std::uint32_t>;

// One edge for each pair of center and point, so no two edges are equal. A small value of distinct
// forces ties in distance, which the center and then the point must break.
std::vector<E> random_edges(std::mt19937_64& rng, std::size_t n, std::size_t k, int distinct) {
  std::vector<E> edges;
  std::uniform_int_distribution<int> value(0, distinct - 1);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t p = 0; p < n; ++p) {
      edges.push_back(E{static_cast<float>(value(rng)), static_cast<std::uint32_t>(c),
                        static_cast<std::uint32_t>(p)});
    }
  }
  std::shuffle(edges.begin(), edges.end(), rng);
  return edges;
}

// The buckets cover the list in order, hold 1..s edges each (and at least s/2 when the
// list was split), every edge is ≤ every edge of a later bucket, and no edge was lost.
void expect_partition(const std::vector<E>& before, std::vector<E> after,
                      const std::vector<Bucket>& buckets, std::uint64_t s) {
  // The place where the next bucket has to start; a gap or an overlap fails at once.
  std::size_t next = 0;
  for (const Bucket& b : buckets) {
    ASSERT_EQ(b.start, next);
    ASSERT_GE(b.length, 1u);
    ASSERT_LE(b.length, s);
    // A list that was never split may be shorter than s/2. Doubling the length avoids rounding:
    // for s = 5 a bucket of 3 passes and one of 2 fails.
    if (buckets.size() > 1) {
      ASSERT_GE(2 * b.length, s);
    }
    next += b.length;
  }
  ASSERT_EQ(next, after.size());
  // Comparing neighbors is enough: no bucket is empty, so the order carries over to all later
  // ones.
  for (std::size_t b = 0; b + 1 < buckets.size(); ++b) {
    const auto lower = std::span<E>(after).subspan(buckets[b].start, buckets[b].length);
    const auto upper = std::span<E>(after).subspan(buckets[b + 1].start, buckets[b + 1].length);
    ASSERT_TRUE(*std::max_element(lower.begin(), lower.end()) <=
                *std::min_element(upper.begin(), upper.end()))
        << "between buckets " << b << " and " << b + 1;
  }
  std::vector<E> sorted_before = before;
  std::sort(sorted_before.begin(), sorted_before.end());
  // Sorts the helper's own copy; the caller's list keeps its order for later comparisons.
  std::sort(after.begin(), after.end());
  ASSERT_EQ(sorted_before, after);
}

TEST(MaxBucketSize, IsTheSmallestWholeNumberNotBelowFourNOverKSquared) {
  // The value is 4n / k^2 rounded up: 17 points and 4 centers give 68 / 16 = 4.25, hence 5. It
  // never falls below 1, not even for n = 0.
  const struct {
    std::uint64_t n, k, s;
  } cases[] = {
      {10, 2, 10}, {10, 1, 40}, {1, 1, 4}, {3, 4, 1}, {16, 4, 4}, {17, 4, 5},
      {0, 3, 1},   {1'000'000, 20, 10'000}, {std::uint64_t{1} << 40, 1 << 20, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(max_bucket_size(c.n, c.k, 2), c.s) << c.n << " " << c.k;
  }
  EXPECT_EQ(max_bucket_size(10, 2, 1), 20u);
  // 4 * 2^62 is 2^64, one more than the type can hold, so the result is clamped instead of
  // wrapping to 0.
  EXPECT_EQ(max_bucket_size(std::uint64_t{1} << 62, 1, 2), std::numeric_limits<std::uint64_t>::max());
  // k^2 beyond 64 bits saturates: every bucket holds one edge.
  EXPECT_EQ(max_bucket_size(5, std::uint64_t{1} << 40, 2), 1u);
}

TEST(MaxBucketSize, NoCentersIsAClearError) {
  try {
    max_bucket_size(10, 0, 2);
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "There need to be at least one center.");
  }
  std::vector<E> edges;
  // The number of centers is checked even when there is no edge to place.
  EXPECT_THROW(put_into_buckets<std::uint32_t>(edges, 10, 0, 2, 2), InternalError);
}

TEST(PutIntoBuckets, TwentyEdgesOfTwoCentersSplitOnceIntoHalves) {
  std::mt19937_64 rng(1);
  std::vector<E> edges = random_edges(rng, 10, 2, 1000);
  const std::vector<E> before = edges;
  // Here s = 4 * 10 / 4 = 10, so the 20 edges are split exactly once.
  const std::vector<Bucket> buckets = put_into_buckets<std::uint32_t>(edges, 10, 2, 2, 2);
  EXPECT_EQ(buckets, (std::vector<Bucket>{{0, 10}, {10, 10}}));
  expect_partition(before, edges, buckets, 10);
}

TEST(PutIntoBuckets, ShortListIsOneBucketInItsIncomingOrder) {
  std::mt19937_64 rng(2);
  std::vector<E> edges = random_edges(rng, 10, 1, 1000);
  const std::vector<E> before = edges;
  // With one center s is 40, so the 10 edges already fit and must not be moved, whatever the
  // number of threads.
  EXPECT_EQ(put_into_buckets<std::uint32_t>(edges, 10, 1, 2, 3),
            (std::vector<Bucket>{{0, 10}}));
  EXPECT_EQ(edges, before);
  std::vector<E> none;
  // An empty list gives no bucket at all, as a bucket holds at least one edge.
  EXPECT_TRUE(put_into_buckets<std::uint32_t>(none, 10, 1, 2, 1).empty());
}

TEST(PutIntoBuckets, EqualDistancesSplitByCenterThenPoint) {
  std::vector<E> edges;
  for (std::uint32_t c = 0; c < 2; ++c) {
    // Centers and points are filled in descending order, so the input is the exact reverse of the
    // sorted list and an untouched list would fail.
    for (std::uint32_t p = 0; p < 10; ++p) edges.push_back(E{1.5f, 1 - c, 9 - p});
  }
  const std::vector<Bucket> buckets = put_into_buckets<std::uint32_t>(edges, 10, 2, 2, 2);
  ASSERT_EQ(buckets.size(), 2u);
  for (std::size_t q = 0; q < 10; ++q) EXPECT_EQ(edges[q].center_idx, 0u);

  // Odd length: 5 edges with s = 4 split into 3 and 2, the lower point indices first.
  std::vector<E> five;
  // The test uses the value before the decrement, so the body sees 4 down to 0 and the unsigned
  // counter ends the loop without another pass.
  for (std::uint32_t p = 5; p-- > 0;) five.push_back(E{0.0f, 0, p});
  ASSERT_EQ(max_bucket_size(1, 1, 2), 4u);
  const std::vector<Bucket> split = put_into_buckets_recursion<std::uint32_t>(five, 4);
  EXPECT_EQ(split, (std::vector<Bucket>{{0, 3}, {3, 2}}));
  for (std::size_t q = 0; q < 3; ++q) EXPECT_LT(five[q].point, 3u);
}

// Any thread count gives the buckets of the sequential recursion, down to the order
// inside each bucket.
TEST(PutIntoBuckets, EveryThreadCountMatchesTheSequentialRecursion) {
  std::mt19937_64 rng(3);
  const struct {
    std::size_t n, k;
    int distinct;
  } cases[] = {{10, 2, 1000}, {50, 3, 5}, {200, 4, 3}, {333, 7, 100000}, {1000, 12, 50},
               {5, 5, 2},     {1, 9, 4}};
  for (const auto& c : cases) {
    const std::vector<E> input = random_edges(rng, c.n, c.k, c.distinct);
    // For 5 points and 5 centers s is 20 / 25 rounded up to 1, so each edge gets its own bucket
    // and the list ends up fully sorted.
    const std::uint64_t s = max_bucket_size(c.n, c.k, 2);
    std::vector<E> sequential = input;
    const std::vector<Bucket> expected = put_into_buckets_recursion<std::uint32_t>(sequential, s);
    expect_partition(input, sequential, expected, s);
    for (const std::size_t threads : {1, 2, 8}) {
      // Each run needs a fresh copy, since the edges are reordered in place.
      std::vector<E> edges = input;
      const std::vector<Bucket> buckets =
          put_into_buckets<std::uint32_t>(edges, c.n, c.k, 2, threads);
      EXPECT_EQ(buckets, expected) << c.n << " " << c.k << " threads " << threads;
      EXPECT_EQ(edges, sequential) << c.n << " " << c.k << " threads " << threads;
    }
    // A failed ASSERT inside expect_partition leaves only that helper, so the test has to stop
    // itself here.
    if (HasFailure()) return;
  }
}

TEST(PutIntoBuckets, WideIndicesGiveTheSameBuckets) {
  std::mt19937_64 rng(4);
  const std::vector<E> narrow_input = random_edges(rng, 300, 6, 40);
  std::vector<E> narrow = narrow_input;
  std::vector<Edge<std::uint64_t>> wide;
  for (const E& e : narrow_input) wide.push_back({e.dist, e.center_idx, e.point});
  const auto a = put_into_buckets<std::uint32_t>(narrow, 300, 6, 2, 3);
  const auto b = put_into_buckets<std::uint64_t>(wide, 300, 6, 2, 3);
  EXPECT_EQ(a, b);
  // Equal buckets alone would not show that the same edges lie in them, so the indices are
  // compared place by place.
  for (std::size_t q = 0; q < narrow.size(); ++q) {
    ASSERT_EQ(narrow[q].center_idx, wide[q].center_idx);
    ASSERT_EQ(narrow[q].point, wide[q].point);
  }
}

TEST(PutIntoBuckets, NanDistanceIsAnError) {
  std::mt19937_64 rng(5);
  std::vector<E> edges = random_edges(rng, 40, 2, 100);
  // The 80 edges exceed s = 40, so a split is due and has to compare the NaN.
  edges[7].dist = std::nanf("");
  EXPECT_THROW(put_into_buckets<std::uint32_t>(edges, 40, 2, 2, 2), InternalError);
}

}  // namespace
}  // namespace lomvar::phase2
