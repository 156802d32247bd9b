// Small hand-built inputs for the phase-5 tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "clustering/clustering.hpp"
#include "clustering/compact_clustering.hpp"
#include "datastructures/new_centers.hpp"
#include "datastructures/rooted_spanning_tree.hpp"
#include "space/space.hpp"
#include "support/trees.hpp"

namespace lomvar::testing_phase5 {

// Points on a line; colors default to 0.
inline SpaceND line_space(const std::vector<float>& xs, std::vector<std::uint64_t> colors = {}) {
  std::vector<std::vector<float>> rows;
  for (const float x : xs) rows.push_back({x});
  if (colors.empty()) colors.assign(xs.size(), 0);
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::move(colors));
}

inline SpaceND rows_space(const std::vector<std::vector<float>>& rows,
                          std::vector<std::uint64_t> colors) {
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::move(colors));
}

using testing_support::tree_from_edges;

// A tree whose edges are all longer than any radius the tests use: every node a root.
inline RootedSpanningTree rootless_chain(std::size_t n) {
  std::vector<UpEdge> edges;
  for (std::size_t v = 1; v < n; ++v) edges.push_back(UpEdge{static_cast<TreeNode>(v - 1), static_cast<TreeNode>(v), 1e30f});
  return tree_from_edges(n, edges);
}

inline NewCenters new_centers_of(std::vector<std::uint64_t> centers,
                                 std::vector<std::vector<std::uint64_t>> lists,
                                 float forrest_radius = 0.0f, float assignment_radius = 0.0f) {
  NewCenters nc;
  nc.centers.indices = std::move(centers);
  nc.centers_in_cluster = std::move(lists);
  nc.forrest_radius = forrest_radius;
  nc.assignment_radius = assignment_radius;
  return nc;
}

// Random points in a small grid so that equal distances and duplicate points occur.
inline SpaceND random_grid_space(std::mt19937_64& rng, std::size_t n, std::size_t dim,
                                 std::uint64_t colors) {
  std::uniform_int_distribution<int> coord(0, 6);
  std::uniform_int_distribution<std::uint64_t> color(0, colors - 1);
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  std::vector<std::uint64_t> labels(n);
  for (std::size_t p = 0; p < n; ++p) {
    for (auto& x : rows[p]) x = static_cast<float>(coord(rng));
    labels[p] = color(rng);
  }
  return rows_space(rows, labels);
}

// Every point to its nearest of `centers` (ties to the lower position).
inline Clustering nearest_clustering(const SpaceND& space, std::vector<std::uint64_t> centers) {
  Clustering c = Clustering::make(Centers{std::move(centers)},
                                  std::vector<std::uint64_t>(space.size(), kUnassigned), space);
  c.fill_up(space);
  return c;
}

// The compact record of a clustering, no point marked as filled: its expansion lists every
// cluster in point order.
inline CompactClustering compact_of(const Clustering& c) {
  CompactClustering record;
  record.centers = c.centers;
  record.sizes = c.sizes;
  record.radius = c.radius;
  for (const std::uint64_t j : c.center_of) {
    record.center_of.push_back(j == kUnassigned ? CompactClustering::kNoCenter
                                                : static_cast<std::uint32_t>(j));
  }
  return record;
}

// A compact record over n points and m centers: about one point in nine unassigned, a
// third of the others filled, positions and centers at random.
inline CompactClustering random_record(std::mt19937_64& rng, std::size_t n, std::size_t m) {
  CompactClustering record;
  for (std::size_t j = 0; j < m; ++j) record.centers.push_back(rng() % n);
  record.sizes.assign(m, 0);
  for (std::size_t p = 0; p < n; ++p) {
    if (rng() % 9 == 0) {
      record.center_of.push_back(CompactClustering::kNoCenter);
      continue;
    }
    const auto j = static_cast<std::uint32_t>(rng() % m);
    record.center_of.push_back(rng() % 3 == 0 ? (j | CompactClustering::kFilledBit) : j);
    ++record.sizes[j];
  }
  return record;
}

// 1..3 new centers per old cluster of m, any of n points (repeats across clusters allowed).
inline NewCenters random_new_centers(std::mt19937_64& rng, std::size_t n, std::size_t m) {
  NewCenters nc;
  nc.centers_in_cluster.resize(m);
  for (std::size_t e = 0; e < m; ++e) {
    const std::size_t count = 1 + rng() % 3;
    for (std::size_t t = 0; t < count; ++t) {
      nc.centers_in_cluster[e].push_back(nc.centers.size());
      nc.centers.push_back(rng() % n);
    }
  }
  return nc;
}

}  // namespace lomvar::testing_phase5
