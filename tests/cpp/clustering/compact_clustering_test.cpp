#include "clustering/compact_clustering.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/internal_error.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

SpaceND line(std::size_t n) {
  std::vector<std::vector<float>> rows;
  for (std::size_t p = 0; p < n; ++p) rows.push_back({static_cast<float>(p)});
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::vector<std::uint64_t>(n, 0));
}

constexpr std::uint32_t kFilled = CompactClustering::kFilledBit;
constexpr std::uint32_t kNone = CompactClustering::kNoCenter;

// The lists come out as make followed by fill_up builds them: per center the points of the
// private assignment by index, then the filled points by index; flags never reach center_of.
TEST(CompactClustering, ExpandsLikeMakeThenFillUp) {
  const SpaceND space = line(7);
  CompactClustering record;
  record.centers = Centers{{1, 5}};
  record.center_of = {0 | kFilled, 0, 1, 0 | kFilled, 1 | kFilled, 1, 1};
  record.sizes = {3, 4};
  record.radius = 4.0f;
  const Clustering full = record.expand(space);

  Clustering expected =
      Clustering::make(Centers{{1, 5}}, {kUnassigned, 0, 1, kUnassigned, kUnassigned, 1, 1}, space);
  expected.center_of[0] = 0;
  expected.center_of[3] = 0;
  expected.center_of[4] = 1;
  expected.clusters[0].insert(expected.clusters[0].end(), {0, 3});
  expected.clusters[1].push_back(4);
  EXPECT_EQ(full.center_of, (std::vector<std::uint64_t>{0, 0, 1, 0, 1, 1, 1}));
  EXPECT_EQ(full.clusters, expected.clusters);
  EXPECT_EQ(full.sizes, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(full.radius, 4.0f);
  EXPECT_TRUE(full.radius_up_to_date);
  EXPECT_EQ(record.position_of(3), 0u);
}

TEST(CompactClustering, UnassignedPointsStayUnassigned) {
  const SpaceND space = line(3);
  const CompactClustering record{Centers{{2}}, {kNone, 0, kNone}, {1}, 1.0f, true};
  const Clustering full = record.expand(space);
  EXPECT_EQ(full.center_of, (std::vector<std::uint64_t>{kUnassigned, 0, kUnassigned}));
  EXPECT_EQ(record.position_of(0), kUnassigned);
}

TEST(CompactClustering, InconsistentRecordsAreInternalErrors) {
  const SpaceND space = line(3);
  const struct {
    CompactClustering record;
    const char* why;
  } cases[] = {
      {{Centers{{0}}, {0, 0}, {2}, 0.0f, true}, "an entry missing"},
      {{Centers{{0}}, {0, 1, 0}, {3}, 0.0f, true}, "a position beyond the centers"},
      {{Centers{{0}}, {0, 0, 0}, {2}, 0.0f, true}, "a size that does not count its points"},
      {{Centers{{0}}, {0, 0, 0}, {3, 0}, 0.0f, true}, "a size per center"},
      {{Centers{{9}}, {0, 0, 0}, {3}, 0.0f, true}, "a center outside the space"},
  };
  for (const auto& c : cases) EXPECT_THROW(c.record.expand(space), InternalError) << c.why;
  EXPECT_THROW(check_compact_positions(kFilled), InternalError);
  EXPECT_NO_THROW(check_compact_positions(kFilled - 1));
}

}  // namespace
}  // namespace lomvar
