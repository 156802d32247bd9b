/*
 * Checks how a clustering is built from centers and an assignment, how it changes as points are
 * assigned, and how it is written to a file. The spaces are points on a line, so each expected
 * radius can be worked out as a difference of coordinates. An assignment entry is a position in
 * the list of centers, not the index of a point. The file tests share a fixture that gives each of
 * them a temporary folder.
 */
#include "clustering/clustering.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/internal_error.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

// Marks a point without a center and keeps the assignment lists below short.
constexpr std::uint64_t U = kUnassigned;

// A point's index is its place in `xs`, and its only coordinate is the value there.
SpaceND line_space(const std::vector<float>& xs) {
  PointRows rows;
  rows.count = xs.size();
  rows.dim = 1;
  rows.values = xs;
  return SpaceND::by_ndpoints(std::move(rows), std::vector<std::uint64_t>(xs.size(), 0));
}

using testing_support::internal_error_message;

std::vector<std::uint64_t> indices(const std::vector<Point>& points) {
  std::vector<std::uint64_t> out;
  for (const Point p : points) out.push_back(p.idx);
  return out;
}

TEST(Centers, TextAndLookups) {
  const SpaceND space = line_space({0, 1, 2});
  EXPECT_EQ(to_string(Centers{{4, 17, 2}}), "4, 17, 2");
  EXPECT_EQ(to_string(Centers{}), "");
  // The space has the points 0 to 2, so 3 is the first index outside it.
  EXPECT_EQ(internal_error_message([&] { Centers{{0, 3}}.get(1, space); }),
            "Error: Center is not a point of the current space.");
  EXPECT_EQ(internal_error_message([&] { Centers{{0, 3}}.get_all(space); }),
            "Error: Some center is not a point of the current space.");
  try {
    Centers{{9}}.get(0, space);
  } catch (const InternalError& e) {
    // Reports name the position inside the source tree, wherever it was built.
    EXPECT_NE(e.report().find("(at src/clustering/centers.cpp:"), std::string::npos) << e.report();
  }
  // A center may be listed twice; the lookup goes by position.
  const Centers twice{{2, 2}};
  EXPECT_EQ(twice.get(1, space).idx, 2u);
}

TEST(ClusteringMake, DerivesClustersSizesAndRadius) {
  const SpaceND space = line_space({0, 5, 3});
  // The only center is point 2 at coordinate 3. Point 0 is 3 away and sets the radius; the
  // unassigned point 1 is in no cluster.
  const Clustering c = Clustering::make(Centers{{2}}, {0, U, 0}, space);
  EXPECT_EQ(c.clusters, (std::vector<std::vector<std::uint64_t>>{{0, 2}}));
  EXPECT_EQ(c.sizes, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(c.radius, 3.0f);
  EXPECT_TRUE(c.radius_up_to_date);

  // With nothing assigned there is no distance to take, and the radius is kMinF32, not 0.
  const Clustering empty = Clustering::make(Centers{{0}}, {U, U, U}, space);
  EXPECT_EQ(empty.radius, kMinF32);

  EXPECT_EQ(internal_error_message([&] { Clustering::make(Centers{{0}}, {0, 0}, space); }),
            "assertion failed: `(left == right)`\n  left: `2`,\n right: `3`: The assignment "
            "center_of must have an entry for each point");
  // One center allows only position 0, so the entry 1 is out of bounds.
  EXPECT_EQ(internal_error_message([&] { Clustering::make(Centers{{0}}, {0, 1, 0}, space); }),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST(ClusteringAssign, MovingTheFarthestPointMarksTheRadiusOutdated) {
  const SpaceND space = line_space({0, 10, 4, 9});
  Clustering c = Clustering::make(Centers{{0, 1}}, {0, 1, 0, 0}, space);
  EXPECT_EQ(c.radius, 9.0f);
  // Point 3 at 9 set the radius while it belonged to the center at 0. Next to the center at 10 it
  // is only 1 away, so the true radius is now 4, yet the stored 9 stays and is only marked as
  // outdated.
  c.assign(Point{3}, 1, space);
  EXPECT_FALSE(c.radius_up_to_date);
  EXPECT_EQ(c.radius, 9.0f);
  EXPECT_EQ(c.sizes, (std::vector<std::uint64_t>{2, 2}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.get_radius(), 9.0f);
  // The second call shows that the warning is printed each time, not once.
  EXPECT_EQ(c.get_radius(), 9.0f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Radius is outdated and needs to be computed again! Please call update_radius(space).\n"
            "Radius is outdated and needs to be computed again! Please call update_radius(space).\n");
  // A later assignment at or beyond the stored radius makes it exact again.
  c.assign(Point{1}, 0, space);
  // Point 1 lies at 10, so its distance to the center at 0 is 10, which is above the stored 9.
  EXPECT_EQ(c.radius, 10.0f);
  EXPECT_TRUE(c.radius_up_to_date);
  // A newly assigned point goes to the end of the list, so the order is not by index. Point 1 has
  // left cluster 1 although it is that cluster's center.
  EXPECT_EQ(indices(c.get_cluster(0, space)), (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(indices(c.get_cluster(1, space)), (std::vector<std::uint64_t>{3}));
}

TEST(ClusteringAssign, SamePositionTwiceListsThePointTwice) {
  const SpaceND space = line_space({0, 1});
  Clustering c = Clustering::make(Centers{{0}}, {0, 0}, space);
  c.assign(Point{1}, 0, space);
  // The size still counts point 1 once, while the list below names it twice.
  EXPECT_EQ(c.sizes, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(indices(c.get_cluster(0, space)), (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(internal_error_message([&] { c.assign(Point{1}, 1, space); }),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST(ClusteringFillUp, NearestCenterWithTiesToTheLowerPosition) {
  const SpaceND space = line_space({0, 4, 2, 7});
  // Position 0 is point 1 at coordinate 4 and position 1 is point 0 at coordinate 0. Point 2 is 2
  // away from both and goes to position 0, so the position decides a tie, not the point index.
  // Point 3 gives the radius, 7 - 4 = 3.
  Clustering c = Clustering::make(Centers{{1, 0}}, {U, U, U, U}, space);
  c.fill_up(space);
  EXPECT_EQ(c.center_of, (std::vector<std::uint64_t>{1, 0, 0, 0}));
  EXPECT_EQ(c.sizes, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(c.radius, 3.0f);
}

TEST(ClusteringGetCluster, RejectsAPositionOutsideTheCenters) {
  const SpaceND space = line_space({0, 1});
  const Clustering c = Clustering::make(Centers{{0}}, {0, 0}, space);
  EXPECT_EQ(internal_error_message([&] { c.get_cluster(1, space); }), "center_idx must be between 0 and m-1");
}

class ClusteringFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/lomvar-clustering-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Returns the bytes as they stand, so an extra final line break would show.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string folder_;
};

TEST_F(ClusteringFile, OneLinePerCenterWithoutFinalLineBreak) {
  const SpaceND space = line_space({0, 1, 2, 3, 4, 5, 6, 7});
  // A line is the center's point index, a colon, and each member followed by a comma. In the first
  // row points 1 and 4 have position 0, which is center 4, hence "4:1,4,". Unassigned points are
  // not written.
  const struct {
    Clustering clustering;
    const char* text;
  } cases[] = {
      {Clustering::make(Centers{{4, 0}}, {1, 0, U, 1, 0, U, U, U}, space), "4:1,4,\n0:0,3,"},
      {Clustering::make(Centers{{7}}, {U, U, U, U, U, U, U, U}, space), "7:"},
      {Clustering::make(Centers{{}}, {U, U, U, U, U, U, U, U}, space), ""},
  };
  for (const auto& c : cases) {
    const std::string path = folder_ + "/clustering.txt";
    c.clustering.save_to_file(path);
    EXPECT_EQ(read(path), c.text);
  }
}

TEST_F(ClusteringFile, ReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
  const SpaceND space = line_space({0, 1});
  const std::string path = folder_ + "/out.txt";
  // The temporary stream closes at the end of this statement, so the old text is in the file
  // before it is replaced. Being longer, it would leave a visible tail if it were only
  // overwritten.
  std::ofstream(path) << "an older and much longer clustering file\n";
  ::chmod(path.c_str(), 0640);
  Clustering::make(Centers{{1}}, {0, 0}, space).save_to_file(path);
  EXPECT_EQ(read(path), "1:0,1,");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits; the mode set on the old file must carry over to the new
  // one.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ClusteringFile, ANewFileGetsThePermissionsOfAPlainCreate) {
  const SpaceND space = line_space({0, 1});
  const std::string path = folder_ + "/new.txt";
  // The mask belongs to the whole process, so it is put back before an ASSERT can leave the test.
  // With 022, a plain create with 0666 gives 0644.
  const mode_t old_mask = ::umask(022);
  Clustering::make(Centers{{1}}, {0, 0}, space).save_to_file(path);
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ClusteringFile, FailuresLeaveTheTargetIntact) {
  const SpaceND space = line_space({0, 1});
  const Clustering c = Clustering::make(Centers{{1}}, {0, 0}, space);
  EXPECT_EQ(internal_error_message([&] { c.save_to_file(folder_ + "/missing/out.txt"); }),
            "Cannot open file for writing clustering: No such file or directory (os error 2)");
  const std::string dir = folder_ + "/a-directory";
  std::filesystem::create_directory(dir);
  // rfind with position 0 tests only the start of the message, leaving the system's reason open.
  EXPECT_EQ(internal_error_message([&] { c.save_to_file(dir); }).rfind("Cannot open file for writing clustering: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

}  // namespace
}  // namespace lomvar
