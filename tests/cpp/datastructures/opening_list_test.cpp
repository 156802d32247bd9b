/*
 * Checks that a sequence of equally wide opening lists survives being stored as changes between
 * neighbors. steps_of encodes the lists, and OpeningListCursor replays them one advance at a time,
 * keeping the current list, its sum and whether an earlier list dominates it. The first advance
 * has to come before anything is read. Random sequences are compared with values recomputed from
 * the whole lists.
 */
#include "datastructures/opening_list.hpp"

#include <gtest/gtest.h>

#include <random>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

using Openings = std::vector<std::uint64_t>;

// Whole lists of one width whose entries change at a few positions from list to list,
// as along a growing forest, or at every position.
std::vector<OpeningList> random_lists(std::mt19937& rng) {
  // Up to seven lists, possibly none, with entries from 0 to 3, so that repeated and dominated
  // lists turn up often.
  const std::size_t width = 1 + rng() % 6;
  std::vector<OpeningList> lists(rng() % 8);
  Openings current(width);
  for (std::uint64_t& v : current) v = rng() % 4;
  for (std::size_t t = 0; t < lists.size(); ++t) {
    const std::size_t changes = rng() % (width + 1);
    for (std::size_t c = 0; c < changes; ++c) current[rng() % width] = rng() % 4;
    lists[t] = OpeningList{current, static_cast<float>(t) * 0.5f};
  }
  return lists;
}

// Equal lists cover each other: {3, 1} covers {2, 1} and itself, but not {0, 2}. Both lists must
// have the same width.
bool covers(const Openings& earlier, const Openings& later) {
  for (std::size_t x = 0; x < later.size(); ++x) {
    if (earlier[x] < later[x]) return false;
  }
  return true;
}

TEST(OpeningListSteps, CursorRebuildsEveryListItsSumAndDominance) {
  std::mt19937 rng(5);
  for (int round = 0; round < 500; ++round) {
    const std::vector<OpeningList> lists = random_lists(rng);
    const OpeningListSteps steps = steps_of(lists);
    ASSERT_EQ(steps.size(), lists.size());
    // A redrawn entry can get its old value back; such an entry must not be stored as a change.
    for (const OpeningChange& change : steps.changes) EXPECT_NE(change.before, change.after);
    OpeningListCursor cursor(steps);
    for (std::size_t t = 0; t < lists.size(); ++t) {
      ASSERT_TRUE(cursor.advance());
      ASSERT_EQ(cursor.index(), t);
      EXPECT_EQ(cursor.list().openings, lists[t].openings) << round;
      EXPECT_EQ(cursor.list().forrest_radius, lists[t].forrest_radius);
      std::uint64_t sum = 0;
      for (const std::uint64_t v : lists[t].openings) sum += v;
      EXPECT_EQ(cursor.sum(), sum);
      bool expected = false;
      // Any earlier list may dominate, not just the previous one, and the first list is never
      // dominated.
      for (std::size_t u = 0; u < t; ++u) expected = expected || covers(lists[u].openings, lists[t].openings);
      EXPECT_EQ(cursor.dominated(), expected) << "round " << round << " list " << t;
    }
    EXPECT_FALSE(cursor.advance());
    EXPECT_FALSE(cursor.advance());
    const std::vector<OpeningList> whole = whole_lists(steps);
    ASSERT_EQ(whole.size(), lists.size());
    for (std::size_t t = 0; t < lists.size(); ++t) EXPECT_EQ(whole[t].openings, lists[t].openings);
  }
}

TEST(OpeningListSteps, SumSaturatesLikeAWholeSum) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // The first sum reaches kMax exactly and the second would overflow. Going on from the clamped
  // sum would give 1 + 3 = 4 for the third list instead of 3 + 5 = 8.
  const OpeningListSteps steps =
      steps_of({OpeningList{{kMax - 1, 1}, 0}, OpeningList{{kMax - 1, 5}, 1}, OpeningList{{3, 5}, 2}});
  OpeningListCursor cursor(steps);
  const std::vector<std::uint64_t> sums{kMax, kMax, 8};
  for (const std::uint64_t sum : sums) {
    ASSERT_TRUE(cursor.advance());
    EXPECT_EQ(cursor.sum(), sum);
  }
}

TEST(OpeningListSteps, Failures) {
  // Lists of one clustering have one width.
  EXPECT_THROW(steps_of({OpeningList{{1, 2}, 0}, OpeningList{{1}, 1}}), InternalError);
  // A change that does not start from the entry it replaces.
  OpeningListSteps broken = steps_of({OpeningList{{1, 2}, 0}, OpeningList{{1, 3}, 1}});
  // The only change turns 2 into 3 on the way to the second list, so the first advance still
  // succeeds.
  broken.changes[0].before = 7;
  OpeningListCursor cursor(broken);
  ASSERT_TRUE(cursor.advance());
  EXPECT_THROW(cursor.advance(), InternalError);
  // Dominance needs a current list.
  const OpeningListSteps none;
  OpeningListCursor empty(none);
  EXPECT_THROW(empty.dominated(), InternalError);
  EXPECT_FALSE(empty.advance());
}

}  // namespace
}  // namespace lomvar
