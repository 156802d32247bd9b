/*
 * Checks the links from points to their nearest new centers, and the covering radii that follow
 * from them, against a plain pair-by-pair computation. Random instances are turned into candidate
 * views; the radii are computed for all views together and the links for the first view, each with
 * no pool and with a pool of three threads. All comparisons are exact, floats included. Two
 * hand-built tests then pin down non-finite distances and malformed candidates.
 */
#include "phase5/links.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "phase5/fixtures.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

using namespace testing_phase5;

constexpr std::uint64_t U = kUnassigned;

struct Link {
  std::uint64_t position = 0;
  float dist = kMaxF32;
  friend bool operator==(const Link&, const Link&) = default;
};

// The links written out pair by pair: the last of equally near centers, NaN and infinity
// never link.
std::vector<Link> reference_links(const SpaceND& space, const Clustering& c, const NewCenters& nc) {
  // Points without an old cluster keep the default entry, position 0 at kMaxF32, so callers must
  // test center_of before reading a link.
  std::vector<Link> links(space.size());
  for (std::uint64_t p = 0; p < space.size(); ++p) {
    if (c.center_of[p] == U) continue;
    const std::vector<std::uint64_t>& list = nc.centers_in_cluster[c.center_of[p]];
    // Set before any comparison, so a point with no finite distance still names a center, at
    // kMaxF32.
    links[p].position = list.front();
    for (const std::uint64_t position : list) {
      const float d = space.dist(Point{p}, Point{nc.centers.indices[position]});
      // With distances 3, 1, 1 the third entry wins, because <= lets an equal later one replace
      // the second.
      if (d <= links[p].dist) links[p] = {position, d};
    }
  }
  return links;
}

float reference_cover(const SpaceND& space, const Clustering& c, const NewCenters& nc) {
  float cover = kMinF32;
  const std::vector<Link> links = reference_links(space, c, nc);
  for (std::uint64_t p = 0; p < space.size(); ++p) {
    // Without the test for U, the kMaxF32 of an unassigned point would become the cover. If no
    // point has an old cluster the result stays kMinF32.
    if (c.center_of[p] != U && links[p].dist > cover) cover = links[p].dist;
  }
  return cover;
}

// Candidate i: the nearest clustering of `old_centers[i]` with, per old cluster, new
// centers drawn from `pool_points`. Few pool points shared by many candidates make the
// pass use distance rows; many pool points for one candidate make it compute pairs.
struct Instance {
  std::vector<Clustering> clusterings;
  std::vector<NewCenters> new_centers;
};

Instance random_instance(std::mt19937_64& rng, const SpaceND& space, std::size_t candidates,
                         std::size_t pool_points, std::size_t per_cluster) {
  const std::size_t n = space.size();
  std::vector<std::uint64_t> pool;
  for (std::size_t t = 0; t < pool_points; ++t) pool.push_back(rng() % n);
  Instance in;
  for (std::size_t i = 0; i < candidates; ++i) {
    std::vector<std::uint64_t> old_centers;
    // Candidates 0 to 3 get 1 to 4 old centers, then candidate 4 starts again at 1. Draws may
    // repeat a point.
    for (std::size_t j = 0; j <= i % 4; ++j) old_centers.push_back(rng() % n);
    Clustering c = nearest_clustering(space, old_centers);
    // Some points without an old cluster.
    for (std::uint64_t p = 0; p < n; ++p) {
      if (rng() % 7 == 0) c.center_of[p] = U;
    }
    // Clearing entries of center_of leaves the sizes counted before, so the clustering is built
    // anew from the thinned assignment.
    c = Clustering::make(c.centers, c.center_of, space);
    NewCenters nc = new_centers_of({}, std::vector<std::vector<std::uint64_t>>(old_centers.size()));
    for (auto& list : nc.centers_in_cluster) {
      for (std::size_t t = 0; t < per_cluster; ++t) {
        // The position is read before the center is appended, so it names the center added on the
        // next line. With three per cluster, two old clusters get the lists 0, 1, 2 and 3, 4, 5,
        // even where the same pool point is drawn twice.
        list.push_back(nc.centers.size());
        nc.centers.push_back(pool[rng() % pool.size()]);
      }
    }
    in.clusterings.push_back(std::move(c));
    in.new_centers.push_back(std::move(nc));
  }
  return in;
}

TEST(Links, CoveringRadiiAndLinksMatchPairByPairInBothRegimes) {
  std::mt19937_64 rng(41);
  const struct {
    const char* name;
    // The first regime has 20 old clusters (1 + 2 + 3 + 4, twice), hence 60 positions over at most
    // 3 distinct points; the second has 450 positions over at most 5; the last has a single new
    // center.
    std::size_t candidates, pool_points, per_cluster;
  } regimes[] = {
      {"shared rows", 8, 3, 3},
      {"rows named by many candidates", 60, 5, 3},
      {"pairs", 1, 400, 1},
  };
  for (const auto& regime : regimes) {
    for (int round = 0; round < 20; ++round) {
      // Grid points repeat distances; some blocks of 8192 points are crossed.
      const SpaceND space = random_grid_space(rng, 100 + rng() % 9000, 1 + rng() % 3, 2);
      const Instance in = random_instance(rng, space, regime.candidates, regime.pool_points,
                                          regime.per_cluster);
      std::vector<LinkCandidate> views;
      for (std::size_t i = 0; i < in.clusterings.size(); ++i) {
        // The views only point into the instance, which must outlive them and keep its vectors
        // unresized.
        views.push_back({.clustering = &in.clusterings[i], .new_centers = &in.new_centers[i]});
      }
      ThreadPool pool(3);
      // The cast gives both list elements the same type, which the braced list needs.
      for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        const std::vector<float> radii = covering_radii(space, views, p);
        ASSERT_EQ(radii.size(), views.size());
        for (std::size_t i = 0; i < views.size(); ++i) {
          EXPECT_EQ(radii[i], reference_cover(space, in.clusterings[i], in.new_centers[i]))
              << regime.name << " round " << round << " candidate " << i;
        }
        // Every entry is written: unassigned points get U and kMaxF32 whatever was there.
        std::vector<std::uint64_t> position(space.size(), 7);
        std::vector<float> distance(space.size(), -1.0f);
        link_to_nearest(space, views[0], p, position, distance);
        const std::vector<Link> expected =
            reference_links(space, in.clusterings[0], in.new_centers[0]);
        for (std::uint64_t q = 0; q < space.size(); ++q) {
          // The reference holds position 0 for these points, not U, so they are checked apart from
          // it.
          if (in.clusterings[0].center_of[q] == U) {
            EXPECT_EQ(position[q], U);
            EXPECT_EQ(distance[q], kMaxF32);
            continue;
          }
          ASSERT_EQ((Link{position[q], distance[q]}), expected[q])
              << regime.name << " round " << round << " point " << q;
        }
      }
    }
  }
}

TEST(Links, InfiniteAndNaNDistancesNeverLink) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Point 2 is at +inf and point 3 at NaN: they link to the first center at kMaxF32.
  const SpaceND space = line_space({0, 1, kInf, kNaN});
  const Clustering c = Clustering::make(Centers{{0}}, {0, 0, 0, 0}, space);
  const NewCenters nc = new_centers_of({0, 1}, {{0, 1}});
  const LinkCandidate view{.clustering = &c, .new_centers = &nc};
  // Points 0 and 1 lie on new centers at distance 0, so the two unlinkable points alone raise the
  // radius to kMaxF32.
  EXPECT_EQ(covering_radii(space, std::span(&view, 1), nullptr), std::vector<float>{kMaxF32});
  std::vector<std::uint64_t> position(4, U);
  std::vector<float> distance(4, 0.0f);
  link_to_nearest(space, view, nullptr, position, distance);
  EXPECT_EQ(position, (std::vector<std::uint64_t>{0, 1, 0, 0}));
  EXPECT_EQ(distance, (std::vector<float>{0.0f, 0.0f, kMaxF32, kMaxF32}));
}

TEST(Links, MalformedCandidatesAreInternalErrors) {
  const SpaceND space = line_space({0, 1, 2, 3});
  const Clustering two = Clustering::make(Centers{{0, 3}}, {0, 0, 1, 1}, space);
  // Old center 1 has no points here, which is what makes its empty list acceptable below.
  const Clustering only_first = Clustering::make(Centers{{0, 3}}, {0, 0, U, U}, space);
  const struct {
    const char* name;
    const Clustering* clustering;
    NewCenters new_centers;
    bool fails;
  } cases[] = {
      {"old cluster with points but no new center", &two, new_centers_of({0}, {{0}, {}}), true},
      {"missing entry of an old center", &two, new_centers_of({0}, {{0}}), true},
      {"new center outside the space", &two, new_centers_of({0, 9}, {{0}, {1}}), true},
      {"empty old cluster without new centers", &only_first, new_centers_of({1}, {{0}, {}}), false},
  };
  for (const auto& c : cases) {
    const LinkCandidate view{.clustering = c.clustering, .new_centers = &c.new_centers};
    const auto run = [&] { return covering_radii(space, std::span(&view, 1), nullptr); };
    if (c.fails) {
      EXPECT_THROW(run(), InternalError) << c.name;
    } else {
      // The accepted case serves the points at 0 and 1 from the one at 1, giving distances 1 and
      // 0.
      EXPECT_EQ(run(), std::vector<float>{1.0f}) << c.name;
    }
  }
}

}  // namespace
}  // namespace lomvar
