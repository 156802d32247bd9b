#include "phase2/blocked_select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "utilities/error.hpp"

namespace lomvar::phase2 {
namespace {

using E = Edge<std::uint32_t>;

std::vector<E> random_list(std::mt19937_64& rng, std::size_t m, int distinct) {
  std::vector<E> list;
  std::uniform_int_distribution<int> value(0, distinct - 1);
  for (std::size_t q = 0; q < m; ++q) {
    list.push_back(E{static_cast<float>(value(rng)), static_cast<std::uint32_t>(rng() % 3),
                     static_cast<std::uint32_t>(q)});
  }
  return list;
}

// Element c is the sorted one, everything before is ≤ it, everything after ≥ it, and
// nothing was lost.
void expect_selected(const std::vector<E>& sorted, const std::vector<E>& output, std::size_t c,
                     const std::string& where) {
  std::vector<E> again = output;
  std::sort(again.begin(), again.end());
  ASSERT_EQ(again, sorted) << where;
  ASSERT_TRUE(output[c] == sorted[c]) << where;
  for (std::size_t q = 0; q < c; ++q) ASSERT_TRUE(output[q] <= output[c]) << where << " at " << q;
  for (std::size_t q = c + 1; q < output.size(); ++q) {
    ASSERT_TRUE(output[q] >= output[c]) << where << " at " << q;
  }
}

// Lists of up to a few thousand elements run every batch inline; the long ones (over
// the inline size) run the block partitions and the swaps on the pool.
TEST(BlockedSelect, SelectsTheSortedElementForAnyPoolSize) {
  std::mt19937_64 rng(41);
  const struct {
    BlockedSelectSizes sizes;
    std::size_t longest;
    int trials;
  } configs[] = {
      {{64, 32, 4, 128}, 3000, 25},         // many blocks, several rounds
      {{100, 16, 1, 50}, 3000, 25},         // blocks that do not divide the length
      {{64, 32, 0, 64}, 3000, 25},          // both pivots equal: every round keeps one side
      {{7, 2, 0, 1}, 3000, 25},             // the smallest sample: pivots are the ends
      {{1 << 16, 1024, 32, 1 << 18}, 3000, 10},  // the defaults: straight to the end
      {{1000, 64, 3, 2000}, 90000, 6},      // pooled blocks and swaps
  };
  ThreadPool pools[] = {ThreadPool(1), ThreadPool(3), ThreadPool(8)};
  for (const auto& config : configs) {
    for (int trial = 0; trial < config.trials; ++trial) {
      const std::size_t m = 1 + rng() % config.longest;
      const std::vector<E> input = random_list(rng, m, trial % 3 == 0 ? 3 : 100000);
      std::vector<E> sorted = input;
      std::sort(sorted.begin(), sorted.end());
      const std::size_t choices[] = {0, 1, m / 2, m - 1, m, rng() % m};
      for (const std::size_t c : choices) {
        const std::string where = "block " + std::to_string(config.sizes.block) + " m " +
                                  std::to_string(m) + " c " + std::to_string(c);
        std::vector<E> first;
        for (ThreadPool& pool : pools) {
          std::vector<E> list = input;
          blocked_select(pool, std::span<E>(list), c, config.sizes);
          if (c == 0 || c == m) {
            ASSERT_EQ(list, input) << where;
            continue;
          }
          if (first.empty()) {
            expect_selected(sorted, list, c, where);
            first = list;
          }
          ASSERT_EQ(list, first) << where << " threads " << pool.size();
        }
      }
    }
  }
}

TEST(BlockedSelect, BadPositionAndNanAreErrors) {
  ThreadPool pool(2);
  std::mt19937_64 rng(42);
  std::vector<E> list = random_list(rng, 500, 1000);
  EXPECT_THROW(blocked_select(pool, std::span<E>(list), 501, {16, 8, 1, 16}), InternalError);
  list[123].dist = std::nanf("");
  EXPECT_THROW(blocked_select(pool, std::span<E>(list), 250, {16, 8, 1, 16}), InternalError);
}

}  // namespace
}  // namespace lomvar::phase2
