/*
 * Checks that shifting a compact record and then expanding it matches expanding first and shifting
 * afterwards, and that inconsistent records raise InternalError. The random test feeds one record,
 * space, tree, radius and L through both paths, with point_shifting as the reference. The error
 * test starts from a small valid record and breaks it in a different way per case.
 */
#include "phase5/shifted_record.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "phase5/fixtures.hpp"
#include "phase5/point_shifting.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

using namespace testing_phase5;

// Every position's points in the order the clustering lists them.
std::vector<std::vector<std::uint64_t>> lists_of(const Clustering& c, const SpaceND& space) {
  std::vector<std::vector<std::uint64_t>> lists;
  for (std::size_t j = 0; j < c.number_of_centers(); ++j) {
    std::vector<std::uint64_t> list;
    for (const Point p : c.get_cluster(j, space)) list.push_back(p.idx);
    lists.push_back(list);
  }
  return lists;
}

// Records with filled points and unassigned ones, shifted along random forests at random
// radii: the shifted record expands to what point shifting makes of the expanded record,
// lists in the same order.
TEST(ShiftedRecord, ExpandsToThePointShiftingOfTheExpandedRecord) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 10 + rng() % 120;
    const SpaceND space = random_grid_space(rng, n, 1 + rng() % 2, 2);
    const std::size_t m = 1 + rng() % 6;
    const CompactClustering record = random_record(rng, n, m);
    std::vector<UpEdge> edges;
    // Node v takes its parent from 0..v-1, so the edges cannot form a cycle. Lengths are 0..3 and
    // radii 0..4, so some rounds keep the whole tree and others cut it into a forest.
    for (std::size_t v = 1; v < m; ++v) edges.push_back(UpEdge{static_cast<TreeNode>(rng() % v), static_cast<TreeNode>(v), float(rng() % 4)});
    const RootedSpanningTree tree = tree_from_edges(m, edges);
    const float radius = float(rng() % 5);
    const std::uint64_t L = rng() % 7;

    Clustering expected = record.expand(space);
    point_shifting(space, L, expected, tree, radius);
    const Clustering got = shift_record(space, L, record, tree, radius).expand(space);
    ASSERT_EQ(got.center_of, expected.center_of) << "round " << round;
    ASSERT_EQ(got.sizes, expected.sizes) << "round " << round;
    // Equal center_of and sizes still leave the order inside a cluster open, so the lists are
    // compared as well.
    ASSERT_EQ(lists_of(got, space), lists_of(expected, space)) << "round " << round;
  }
}

TEST(ShiftedRecord, InconsistentRecordsAreInternalErrors) {
  const SpaceND space = line_space({0, 1, 2});
  const RootedSpanningTree tree = rootless_chain(2);
  CompactClustering record;
  record.centers = Centers{{0, 2}};
  record.center_of = {0, 1, 1};
  record.sizes = {1, 2};
  const struct {
    const char* name;
    std::vector<std::uint32_t> center_of;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      {"an entry per point is missing", {0, 1}, {1, 1}},
      {"one size per center", {0, 1, 1}, {3}},
      {"a position beyond the centers", {0, 1, 5}, {1, 2}},
  };
  for (const auto& c : cases) {
    CompactClustering bad = record;
    bad.center_of = c.center_of;
    bad.sizes = c.sizes;
    // The throw may come from shift_record or from expand; either one satisfies the check.
    EXPECT_THROW(shift_record(space, 1, bad, tree, 0.0f).expand(space), InternalError) << c.name;
  }
  // The unbroken record passes with the same space and tree. With L = 1 no size leaves a
  // remainder, so no point moves.
  EXPECT_EQ(shift_record(space, 1, record, tree, 0.0f).expand(space).center_of,
            (std::vector<std::uint64_t>{0, 1, 1}));
}

}  // namespace
}  // namespace lomvar
