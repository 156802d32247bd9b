/*
 * Compares keep_smallest, which cuts a vector down to its n smallest items, and smallest_to_front,
 * which partitions it around position n, with a full sort. It also covers the limits of n and
 * distances that cannot be ordered.
 */
#include "utilities/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <random>

namespace lomvar {
namespace {

struct Item {
  float dist;
  std::uint32_t id;
  // The defaulted comparison goes by dist, then id. Ids are unique within random_items, so ties on
  // dist still have one sorted order and results can be compared item by item. A NaN dist makes
  // the result unordered.
  friend std::partial_ordering operator<=>(const Item&, const Item&) = default;
  friend bool operator==(const Item&, const Item&) = default;
};

std::vector<Item> random_items(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> value(0, 9);  // many ties on dist
  std::vector<Item> items;
  for (std::uint32_t i = 0; i < n; ++i) items.push_back({static_cast<float>(value(rng)), i});
  std::shuffle(items.begin(), items.end(), rng);
  return items;
}

TEST(Select, KeepSmallestKeepsExactlyTheSmallestSet) {
  std::mt19937 rng(11);
  for (const std::size_t length : {0u, 1u, 2u, 7u, 64u}) {
    // n runs one past the length: asking for more items than there are keeps them all.
    for (std::size_t n = 0; n <= length + 1; ++n) {
      auto items = random_items(rng, length);
      auto sorted = items;
      std::sort(sorted.begin(), sorted.end());
      keep_smallest(items, n);
      ASSERT_EQ(items.size(), std::min(n, length));
      std::sort(items.begin(), items.end());
      EXPECT_TRUE(std::equal(items.begin(), items.end(), sorted.begin()));
    }
  }
}

TEST(Select, SmallestToFrontPlacesTheNthElement) {
  std::mt19937 rng(5);
  for (const std::size_t length : {1u, 2u, 9u, 100u}) {
    for (std::size_t n = 0; n <= length; ++n) {
      auto items = random_items(rng, length);
      auto sorted = items;
      std::sort(sorted.begin(), sorted.end());
      const auto before = items;
      smallest_to_front(items, n);
      // With nothing to separate, the order must stay untouched; for n == length there is also no
      // items[n] to check.
      if (n == 0 || n == length) {
        EXPECT_EQ(items, before);
        continue;
      }
      EXPECT_EQ(items[n], sorted[n]);
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(items[i] <= items[n]);
      for (std::size_t i = n; i < length; ++i) EXPECT_TRUE(items[i] >= items[n]);
    }
  }
}

TEST(Select, RejectsAnOutOfRangeCount) {
  std::vector<Item> items{{1, 0}, {2, 1}};
  // Unlike keep_smallest, a count above the size (3 of 2) is refused.
  EXPECT_THROW(smallest_to_front(items, 3), InternalError);
}

TEST(Select, NanDistanceIsAnInternalError) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Item> items{{3, 0}, {nan, 1}, {1, 2}, {2, 3}};
  auto copy = items;
  EXPECT_THROW(keep_smallest(copy, 2), InternalError);
  // A fresh copy is needed, since the failed call may have reordered or shortened the last one.
  copy = items;
  EXPECT_THROW(smallest_to_front(copy, 1), InternalError);
  // Nothing is compared when nothing needs to be selected.
  copy = items;
  EXPECT_NO_THROW(keep_smallest(copy, 4));
}

}  // namespace
}  // namespace lomvar
