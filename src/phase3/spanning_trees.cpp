#include "phase3/spanning_trees.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

// Center lists up to this length share one distance matrix (at most 16 MiB).
constexpr std::size_t kMatrixCenters = 2048;

// Prim's algorithm over nodes 0..n-1 with distances dist(a, b).
template <class Dist>
RootedSpanningTree prim(std::size_t n, const Dist& dist) {
  // key[v] is v's distance to the tree through parent[v]; in_tree marks the empty keys.
  std::vector<float> key(n, 0.0f);
  std::vector<std::size_t> parent(n, 0);
  std::vector<char> in_tree(n, 0);
  in_tree[0] = 1;
  for (std::size_t v = 1; v < n; ++v) key[v] = dist(0, v);

  RootedSpanningTree tree;
  tree.down_edges.assign(n, {});
  tree.up_edges.assign(n, std::nullopt);
  for (std::size_t round = 1; round < n; ++round) {
    std::optional<std::size_t> chosen;
    for (std::size_t v = 1; v < n; ++v) {
      if (in_tree[v]) continue;
      if (!chosen) {
        chosen = v;
        continue;
      }
      const float current = key[*chosen];
      if (current > key[v]) {
        chosen = v;
      } else if (!(current <= key[v])) {
        fail_unordered();
      }
    }
    if (!chosen) fail_missing("a node outside the spanning tree");
    const std::size_t j = *chosen;
    const UpEdge edge{static_cast<TreeNode>(parent[j]), static_cast<TreeNode>(j), key[j]};
    tree.down_edges[edge.parent].push_back(edge);
    // Each child joins once, so its up edge slot is written once.
    tree.up_edges[j] = edge;
    in_tree[j] = 1;
    for (std::size_t v = 1; v < n; ++v) {
      if (in_tree[v]) continue;
      const float d = dist(j, v);
      if (key[v] > d) {
        key[v] = d;
        parent[v] = j;
      }
    }
  }
  return tree;
}

// prim() on the distances of a dense symmetric matrix (row v at matrix + v · stride),
// with the same choices: the smallest key, ties to the lower node, a key replaced only by
// a strictly smaller distance. Distances are never negative, so their bit patterns as
// unsigned integers order like the distances, and a NaN (of either sign) lies above +inf:
// "key > NaN" stays false as with floats. Each round is then one branch-free pass that
// lowers the keys and takes their minimum (the compiler makes vector code of it) and a
// search for the first node with that key; nodes in the tree hold the key kInTree (the
// selection still asks `outside`, for the one key that may equal it: a NaN root distance
// with all bits set, met when only one node is left to choose). A NaN key
// can only come from the root's row (a NaN distance never replaces a key), and prim()
// meets it in its first round exactly when two or more nodes are left to choose from.
//
// The same body is compiled twice, for the baseline instruction set and for AVX2 (chosen at
// run time): integer operations only, so both make exactly the same trees; the AVX2 form
// takes eight keys per step where the baseline (SSE2, without unsigned 32-bit minimum or
// comparison) takes four with extra steps.
__attribute__((always_inline)) inline RootedSpanningTree prim_dense_body(std::size_t n,
                                                                         const float* matrix,
                                                                         std::size_t stride) {
  constexpr std::uint32_t kInTree = std::numeric_limits<std::uint32_t>::max();
  // Per chunk of kChunk nodes the smallest key outside the tree, so that the first node
  // with the smallest key is found in n / kChunk + kChunk steps.
  constexpr std::size_t kChunk = 64;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::uint32_t> key(n, kInTree);
  std::vector<std::uint32_t> parent(n, 0);
  std::vector<std::uint32_t> outside(n, ~std::uint32_t{0});  // all ones while outside
  std::vector<std::uint32_t> chunk_min(chunks, kInTree);
  outside[0] = 0;
  std::uint32_t best = kInTree;
  for (std::size_t v = 1; v < n; ++v) {
    if (n >= 3 && matrix[v] != matrix[v]) fail_unordered();
    key[v] = std::bit_cast<std::uint32_t>(matrix[v]);
    chunk_min[v / kChunk] = std::min(chunk_min[v / kChunk], key[v]);
    best = std::min(best, key[v]);
  }
  RootedSpanningTree tree;
  tree.down_edges.assign(n, {});
  tree.up_edges.assign(n, std::nullopt);
  for (std::size_t round = 1; round < n; ++round) {
    std::size_t c = 0;
    while (c < chunks && chunk_min[c] != best) ++c;
    std::size_t j = std::max<std::size_t>(1, c * kChunk);
    const std::size_t chunk_end = std::min(n, (c + 1) * kChunk);
    while (j < chunk_end && !(outside[j] != 0 && key[j] == best)) ++j;
    if (c == chunks || j == chunk_end) fail_missing("a node outside the spanning tree");
    const UpEdge edge{parent[j], static_cast<TreeNode>(j), std::bit_cast<float>(key[j])};
    tree.down_edges[edge.parent].push_back(edge);
    tree.up_edges[j] = edge;
    outside[j] = 0;
    key[j] = kInTree;
    const float* row = matrix + j * stride;
    const auto from = static_cast<std::uint32_t>(j);
    best = kInTree;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      const std::size_t lo = std::max<std::size_t>(1, chunk * kChunk);
      const std::size_t hi = std::min(n, (chunk + 1) * kChunk);
      std::uint32_t smallest = kInTree;
      for (std::size_t v = lo; v < hi; ++v) {
        const std::uint32_t d = std::bit_cast<std::uint32_t>(row[v]);
        const std::uint32_t was = key[v];
        // All ones where the key is lowered, as masks so that the loop has no branch. A node
        // in the tree holds kInTree, which no distance replaces.
        const std::uint32_t lower = (0u - static_cast<std::uint32_t>(was > d)) &
                                    (0u - static_cast<std::uint32_t>(was != kInTree));
        key[v] = (d & lower) | (was & ~lower);
        parent[v] = (from & lower) | (parent[v] & ~lower);
        smallest = std::min(smallest, key[v]);
      }
      chunk_min[chunk] = smallest;
      best = std::min(best, smallest);
    }
  }
  return tree;
}

__attribute__((target("avx2"))) RootedSpanningTree prim_dense_avx2(std::size_t n,
                                                                   const float* matrix,
                                                                   std::size_t stride) {
  return prim_dense_body(n, matrix, stride);
}

RootedSpanningTree prim_dense_baseline(std::size_t n, const float* matrix, std::size_t stride) {
  return prim_dense_body(n, matrix, stride);
}

RootedSpanningTree prim_dense(std::size_t n, const float* matrix, std::size_t stride) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? prim_dense_avx2(n, matrix, stride) : prim_dense_baseline(n, matrix, stride);
}

void check_tree_size(std::size_t n) {
  if (n > kMaxTreeNodes) {
    fail("A spanning tree holds at most " + std::to_string(kMaxTreeNodes) + " centers, not " +
         std::to_string(n) + ".");
  }
}

// True when every clustering's centers are a prefix of `longest`.
template <class C>
bool all_prefixes(const std::vector<C>& clusterings, const Centers& longest) {
  for (const C& clustering : clusterings) {
    const std::vector<std::uint64_t>& indices = clustering.centers.indices;
    if (!std::equal(indices.begin(), indices.end(), longest.indices.begin())) return false;
  }
  return true;
}

// The point of every position; fails with "Error: Center is not a point of the current
// space." at the first position outside the space.
std::vector<Point> points_of(const SpaceND& space, const Centers& centers) {
  std::vector<Point> points;
  points.reserve(centers.size());
  for (std::size_t v = 0; v < centers.size(); ++v) points.push_back(centers.get(v, space));
  return points;
}

}  // namespace

RootedSpanningTree compute_spanning_tree(const SpaceND& space, const Centers& centers) {
  const std::size_t n = centers.size();
  if (n == 0) fail("A spanning tree needs at least one center");
  check_tree_size(n);
  const std::vector<Point> points = points_of(space, centers);
  return prim(n, [&](std::size_t a, std::size_t b) { return space.dist(points[a], points[b]); });
}

namespace {

template <class C>
std::vector<RootedSpanningTree> trees_of(const SpaceND& space, const std::vector<C>& clusterings,
                                         ThreadPool* pool) {
  // Checked in order before any tree, so the first bad clustering is reported whatever
  // the thread count.
  const C* longest = nullptr;
  for (const C& clustering : clusterings) {
    if (clustering.centers.empty()) fail("A spanning tree needs at least one center");
    check_tree_size(clustering.centers.size());
    points_of(space, clustering.centers);
    if (!longest || clustering.centers.size() > longest->centers.size()) longest = &clustering;
  }
  std::vector<RootedSpanningTree> trees(clusterings.size());
  if (clusterings.empty()) return trees;

  // Prefix clusterings (those of phase 2) read their distances from one matrix over the
  // longest list; dist is symmetric bit for bit, (a - b)² being (b - a)².
  const std::size_t m = longest->centers.size();
  std::vector<float> matrix;
  if (m <= kMatrixCenters && all_prefixes(clusterings, longest->centers)) {
    const std::vector<Point> points = points_of(space, longest->centers);
    matrix.assign(m * m, 0.0f);
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = a + 1; b < m; ++b) {
        matrix[a * m + b] = matrix[b * m + a] = space.dist(points[a], points[b]);
      }
    }
  }
  // Task t builds the tree of clustering size - 1 - t: the largest first.
  const auto task = [&](std::size_t t) {
    const std::size_t i = clusterings.size() - 1 - t;
    const Centers& centers = clusterings[i].centers;
    if (matrix.empty()) {
      trees[i] = compute_spanning_tree(space, centers);
    } else {
      trees[i] = prim_dense(centers.size(), matrix.data(), m);
    }
  };
  if (pool == nullptr) {
    for (std::size_t t = 0; t < clusterings.size(); ++t) task(t);
  } else {
    pool->run_indexed(clusterings.size(), task);
  }
  return trees;
}

}  // namespace

std::vector<RootedSpanningTree> compute_spanning_trees(const SpaceND& space,
                                                       const std::vector<Clustering>& clusterings,
                                                       ThreadPool* pool) {
  return trees_of(space, clusterings, pool);
}

std::vector<RootedSpanningTree> compute_spanning_trees(
    const SpaceND& space, const std::vector<CompactClustering>& clusterings, ThreadPool* pool) {
  return trees_of(space, clusterings, pool);
}

}  // namespace lomvar
