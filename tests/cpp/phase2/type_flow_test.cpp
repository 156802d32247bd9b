#include "phase2/type_flow.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "phase2/reference.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

// Random tables, up to 70 centers (types of two words), against the maximum assignment of
// the table's points one by one: the flow value is the same, and the flow on the arcs
// t → c is an assignment (each center at most L, each type at most its count, only
// centers of the type).
TEST(TypeFlow, ValueEqualsTheAssignmentOfThePointsAndTheArcsFormOne) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t m = 1 + rng() % (round % 3 == 0 ? 70 : 6);
    const std::size_t W = (m + 63) / 64;
    const std::size_t T = 1 + rng() % 8;
    const std::uint64_t L = rng() % 5;
    std::vector<std::uint64_t> types(T * W, 0), counts(T);
    std::vector<std::vector<bool>> edge(m);
    for (std::size_t t = 0; t < T; ++t) {
      counts[t] = 1 + rng() % 6;
      for (std::uint64_t j = 0; j < m; ++j) {
        if (rng() % 3 == 0) types[t * W + j / 64] |= std::uint64_t{1} << (j % 64);
      }
    }
    for (std::uint64_t j = 0; j < m; ++j) {
      for (std::size_t t = 0; t < T; ++t) {
        const bool has = (types[t * W + j / 64] >> (j % 64)) & 1;
        for (std::uint64_t q = 0; q < counts[t]; ++q) edge[j].push_back(has);
      }
    }
    const TypeFlow flow = type_flow(types, counts, m, L);
    EXPECT_EQ(flow.value, std::min(phase2::testing::max_assignment(edge, L), m * L)) << "round " << round;

    std::vector<std::uint64_t> per_center(m, 0);
    std::uint64_t total = 0;
    std::size_t arc = 0;
    for (std::size_t t = 0; t < T; ++t) {
      std::uint64_t of_type = 0;
      for (std::uint64_t j = 0; j < m; ++j) {
        if (((types[t * W + j / 64] >> (j % 64)) & 1) == 0) continue;
        ASSERT_LT(arc, flow.served.size());
        per_center[j] += flow.served[arc];
        of_type += flow.served[arc];
        ++arc;
      }
      EXPECT_LE(of_type, counts[t]);
      total += of_type;
    }
    EXPECT_EQ(arc, flow.served.size());
    EXPECT_EQ(total, flow.value);
    for (const std::uint64_t c : per_center) EXPECT_LE(c, L);
  }
}

TEST(TypeFlow, RefusesTablesThatDoNotFitTheCenters) {
  const std::vector<std::uint64_t> counts{1, 1};
  EXPECT_THROW(type_flow(std::vector<std::uint64_t>{1}, counts, 3, 1), InternalError);
  EXPECT_THROW(type_flow(std::vector<std::uint64_t>{1, 8}, counts, 3, 1), InternalError);
}

}  // namespace
}  // namespace lomvar
