#include "phase5/phase5.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "phase5/assignment.hpp"
#include "phase5/fixtures.hpp"
#include "phase5/point_shifting.hpp"
#include "phase5/spreading.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

using namespace testing_phase5;

constexpr std::uint64_t U = kUnassigned;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Phase 5 on full clusterings through their compact records (none kept). The records
// list every cluster in point order, as make and fill_up leave the lists here.
PhaseFiveResult phase5_of(const SpaceND& space, const ClusteringProblem& problem,
                          std::vector<std::optional<NewCenters>> new_centers,
                          const std::vector<Clustering>& clusterings,
                          std::vector<RootedSpanningTree> trees, std::size_t threads,
                          bool gonzalez) {
  std::vector<CompactClustering> records;
  for (const Clustering& c : clusterings) records.push_back(compact_of(c));
  const std::vector<bool> keep(records.size(), false);
  return phase5(space, problem, std::move(new_centers), records, keep, std::move(trees), threads,
                gonzalez);
}

struct Candidates {
  std::vector<std::optional<NewCenters>> new_centers;
  std::vector<Clustering> clusterings;
  std::vector<RootedSpanningTree> trees;
};

// C_0 has one old center (point 0) and C_1 two (points 0 and 2); neither moves points
// (forrest radius 0, tree edges far longer).
Candidates two_candidates(const SpaceND& space, std::vector<std::uint64_t> c0_center_of,
                          NewCenters c0, std::vector<std::uint64_t> c1_center_of, NewCenters c1) {
  Candidates c;
  c.clusterings.push_back(Clustering::make(Centers{{0}}, std::move(c0_center_of), space));
  c.clusterings.push_back(Clustering::make(Centers{{0, 2}}, std::move(c1_center_of), space));
  c.trees.push_back(rootless_chain(1));
  c.trees.push_back(rootless_chain(2));
  c.new_centers.push_back(std::move(c0));
  c.new_centers.push_back(std::move(c1));
  return c;
}

TEST(Phase5, SmallestRadiusWinsAndTiesGoToTheLowerIndex) {
  // Points at 0, 1, 10, 11 (and 10.5 for the second case).
  const SpaceND space = line_space({0, 1, 10, 11, 10.5f});
  const struct {
    const char* name;
    std::vector<std::uint64_t> c1_new_centers;
    std::size_t index;
    float radius;
  } cases[] = {
      {"equal radii", {1, 3}, 0, 1.0f},        // C_1: {0,1} to 1, {2,3} to 3: radius 1
      {"smaller later radius", {1, 4}, 1, 0.5f},  // C_1: {2,3} to 10.5: radius 0.5 ({0,1} unused)
  };
  for (const auto& c : cases) {
    // C_0 holds only points 0 and 1, served by point 1: radius 1.
    Candidates in = two_candidates(space, {0, 0, U, U, U}, new_centers_of({1}, {{0}}),
                                   {U, U, 1, 1, U}, new_centers_of(c.c1_new_centers, {{0}, {1}}));
    const auto result = phase5_of(space, ClusteringProblem{2, 1, {}}, std::move(in.new_centers),
                               std::move(in.clusterings), std::move(in.trees), 2, false);
    EXPECT_EQ(result.index, c.index) << c.name;
    EXPECT_EQ(result.radius, c.radius) << c.name;
    EXPECT_EQ(result.clustering.radius, c.radius) << c.name;
  }
}

TEST(Phase5, RadiusAtOrAboveLargestFiniteValueIsNeverChosen) {
  // Point 4 lies at +inf.
  const SpaceND space = line_space({0, 0.1f, 0.2f, 0.3f, kInf});
  // An old cluster at +inf: radius inf.
  const auto infinite = [] { return new_centers_of({0}, {{0}}); };
  const std::vector<std::uint64_t> with_inf_point = {0, 0, 0, 0, 0};
  // L = 2 with new centers 0 and 4 (at +inf) for the four finite points: once center 0 is
  // full the only open center is infinitely far, so the radius is the largest finite value.
  const auto largest_finite = [] { return new_centers_of({0, 4}, {{0, 1}}); };
  const std::vector<std::uint64_t> finite_points = {0, 0, 0, 0, U};
  // C_1 serving points 0, 1 from point 1 and points 2, 3 from point 2.
  const auto good = [] { return new_centers_of({1, 2}, {{0}, {1}}); };
  const std::vector<std::uint64_t> c1_points = {0, 0, 1, 1, U};

  const struct {
    const char* name;
    std::vector<std::uint64_t> c0_points;
    NewCenters c0;
    bool c1_good;
  } cases[] = {
      {"inf loses", with_inf_point, infinite(), true},
      {"3.4028235e38 loses", finite_points, largest_finite(), true},
      {"inf alone fails", with_inf_point, infinite(), false},
      {"3.4028235e38 alone fails", finite_points, largest_finite(), false},
  };
  for (const auto& c : cases) {
    Candidates in = two_candidates(space, c.c0_points, c.c0, c1_points, good());
    if (!c.c1_good) in.new_centers[1].reset();
    auto run = [&] {
      return phase5_of(space, ClusteringProblem{2, 2, {}}, std::move(in.new_centers),
                    std::move(in.clusterings), std::move(in.trees), 3, false);
    };
    if (c.c1_good) {
      const auto result = run();
      EXPECT_EQ(result.index, 1u) << c.name;
      EXPECT_EQ(result.radius, std::max(space.dist(Point{0}, Point{1}), space.dist(Point{3}, Point{2})))
          << c.name;
    } else {
      EXPECT_THROW(run(), InternalError) << c.name;
    }
  }
}

TEST(Phase5, AbsentEntriesAreSkippedAndIndicesStayTheClusteringsOwn) {
  const SpaceND space = line_space({0, 1, 10, 11});
  const auto make_inputs = [&] {
    Candidates in = two_candidates(space, {0, 0, 0, 0}, new_centers_of({1}, {{0}}), {0, 0, 1, 1},
                                   new_centers_of({1, 3}, {{0}, {1}}));
    // A third clustering and tree without an entry: ignored.
    in.clusterings.push_back(in.clusterings[1]);
    in.trees.push_back(in.trees[1]);
    return in;
  };
  {
    Candidates in = make_inputs();
    in.new_centers[1].reset();
    const auto result = phase5_of(space, ClusteringProblem{2, 1, {}}, std::move(in.new_centers),
                               std::move(in.clusterings), std::move(in.trees), 2, false);
    EXPECT_EQ(result.index, 0u);
    EXPECT_EQ(result.radius, 10.0f);
  }
  {
    Candidates in = make_inputs();
    in.new_centers[0].reset();
    const auto result = phase5_of(space, ClusteringProblem{2, 1, {}}, std::move(in.new_centers),
                               std::move(in.clusterings), std::move(in.trees), 2, false);
    EXPECT_EQ(result.index, 1u);
    EXPECT_EQ(result.radius, 1.0f);
    EXPECT_EQ(result.clustering.centers.indices, (std::vector<std::uint64_t>{1, 3}));
  }
  // No entry at all, an empty list, or an entry without its clustering: internal errors.
  for (int variant = 0; variant < 3; ++variant) {
    Candidates in = make_inputs();
    if (variant == 0) in.new_centers = {std::nullopt, std::nullopt};
    if (variant == 1) in.new_centers.clear();
    if (variant == 2) in.new_centers.resize(4, new_centers_of({1}, {{0}}));
    EXPECT_THROW(phase5_of(space, ClusteringProblem{2, 1, {}}, std::move(in.new_centers),
                        std::move(in.clusterings), std::move(in.trees), 2, false),
                 InternalError)
        << variant;
  }
}

// Random prefix clusterings with random new centers taken from each old cluster.
Candidates random_candidates(std::mt19937_64& rng, const SpaceND& space, std::size_t k) {
  const std::size_t n = space.size();
  std::vector<std::uint64_t> centers;
  for (std::size_t j = 0; j < k; ++j) centers.push_back(rng() % n);
  Candidates in;
  for (std::size_t i = 0; i < k; ++i) {
    in.clusterings.push_back(
        nearest_clustering(space, std::vector<std::uint64_t>(centers.begin(), centers.begin() + i + 1)));
    std::vector<UpEdge> edges;
    for (std::size_t v = 1; v <= i; ++v) edges.push_back(UpEdge{static_cast<TreeNode>(rng() % v), static_cast<TreeNode>(v), float(rng() % 4)});
    in.trees.push_back(tree_from_edges(i + 1, edges));
    NewCenters nc = new_centers_of({}, std::vector<std::vector<std::uint64_t>>(i + 1),
                                   float(rng() % 4));
    bool complete = rng() % 5 != 0;
    for (std::size_t e = 0; e <= i; ++e) {
      const auto P = in.clusterings[i].get_cluster(e, space);
      if (P.empty()) complete = false;
      for (std::size_t t = 0; t < 2 && t < P.size(); ++t) {
        nc.centers_in_cluster[e].push_back(nc.centers.size());
        nc.centers.push_back(P[t].idx);
      }
    }
    in.new_centers.push_back(complete ? std::optional<NewCenters>(nc) : std::nullopt);
  }
  return in;
}

// Sizes of the instances of the test below: few small candidates, whose covering radii
// are computed in full at once, and many over several blocks of points, whose bounds
// start sampled from one block in sixteen.
struct ChoiceSizes {
  int rounds;
  std::size_t min_points, more_points, min_k, more_k, dim;
};

TEST(Phase5, EveryThreadCountGivesTheSequentialChoice) {
  std::mt19937_64 rng(23);
  for (const ChoiceSizes sizes : {ChoiceSizes{60, 20, 60, 1, 5, 2}, ChoiceSizes{3, 5000, 4000, 16, 12, 5}}) {
  for (int round = 0; round < sizes.rounds; ++round) {
    const SpaceND space =
        random_grid_space(rng, sizes.min_points + rng() % sizes.more_points, sizes.dim, 3);
    const std::size_t k = sizes.min_k + rng() % sizes.more_k;
    const ClusteringProblem problem{k, rng() % 3, {}};
    const Candidates in = random_candidates(rng, space, k);
    for (const bool gonzalez : {false, true}) {
      // The tasks one after another, chosen by the same rule.
      std::optional<std::size_t> index;
      float radius = kMaxF32;
      std::vector<std::uint64_t> center_of;
      for (std::size_t i = 0; i < k; ++i) {
        if (!in.new_centers[i]) continue;
        Clustering c = in.clusterings[i];
        NewCenters nc = *in.new_centers[i];
        point_shifting(space, problem.privacy_bound, c, in.trees[i], nc.forrest_radius);
        if (gonzalez) nc = spread_centers_within_cluster(space, c, nc);
        const auto r = assign_points_to_new_centers(space, problem, i, std::move(c), std::move(nc));
        if (r.radius < radius) {
          index = i;
          radius = r.radius;
          center_of = r.clustering.center_of;
        }
      }
      for (const std::size_t threads : {1, 2, 3, 7}) {
        if (!index) {
          EXPECT_THROW(phase5_of(space, problem, in.new_centers, in.clusterings, in.trees, threads,
                              gonzalez),
                       InternalError);
          continue;
        }
        const auto result =
            phase5_of(space, problem, in.new_centers, in.clusterings, in.trees, threads, gonzalez);
        ASSERT_EQ(result.index, *index) << "round " << round << " threads " << threads;
        ASSERT_EQ(result.radius, radius) << "round " << round << " threads " << threads;
        ASSERT_EQ(result.clustering.center_of, center_of) << "round " << round;
      }
    }
  }
  }
}

// Kept records come back as they were, whether their shift moves points (a copy is
// shifted) or not (the record lends its entries), and the choice is that of a run that
// keeps none.
TEST(Phase5, KeptRecordsComeBackUnchanged) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 40; ++round) {
    const SpaceND space = random_grid_space(rng, 20 + rng() % 60, 2, 3);
    const std::size_t k = 1 + rng() % 6;
    const ClusteringProblem problem{k, 1 + rng() % 3, {}};
    const Candidates in = random_candidates(rng, space, k);
    if (std::none_of(in.new_centers.begin(), in.new_centers.end(),
                     [](const auto& entry) { return entry.has_value(); })) {
      continue;
    }
    std::vector<CompactClustering> originals;
    for (const Clustering& c : in.clusterings) originals.push_back(compact_of(c));
    std::vector<CompactClustering> records = originals;
    const std::vector<bool> keep(records.size(), true);
    const PhaseFiveResult kept =
        phase5(space, problem, in.new_centers, records, keep, in.trees, 2, false);
    const PhaseFiveResult plain =
        phase5_of(space, problem, in.new_centers, in.clusterings, in.trees, 2, false);
    EXPECT_EQ(kept.index, plain.index) << round;
    EXPECT_EQ(kept.radius, plain.radius) << round;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].centers.indices, originals[i].centers.indices) << round;
      EXPECT_EQ(records[i].center_of, originals[i].center_of) << round << " record " << i;
      EXPECT_EQ(records[i].sizes, originals[i].sizes) << round;
      EXPECT_EQ(records[i].radius, originals[i].radius) << round;
    }
  }
}

}  // namespace
}  // namespace lomvar
