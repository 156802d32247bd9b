// The nearest points of every color to every center of a block (declared in
// block_kernels.hpp with the other per-block kernels).
//
// Problem: for m distance rows over the n points of a block, each point with a color
// c < gamma, keep per (row i, color c) the limits[c] points nearest to center i, ordered
// by (distance, position): among equally near points the earlier ones.
//
// Invariant: per (i, c) a max-heap by (distance, position) of at most limits[c] points;
// the points are visited in position order, so a point equally near as the heap's worst
// comes after it and is not taken (a strict compare of distances suffices).
//
// Cost: O(n·m) compares, O(log K) per point that enters a heap; rows read chunk by chunk.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/block_kernels.hpp"
#include "lomvar_ml_native/native_errors.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;

constexpr auto kNearParams = std::array{
    Param{"rows", ParamKind::required},
    Param{"colors", ParamKind::required},
    Param{"limits", ParamKind::required},
};
constexpr Signature kNear{"nearest_by_color()", kNearParams};

struct Kept {
  float dist;
  std::int64_t point;
  bool operator<(const Kept& other) const {
    return dist < other.dist || (dist == other.dist && point < other.point);
  }
};

}  // namespace

PyObject* nearest_by_color(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<3>(kNear, args, kwargs);
    const FloatBuffer rows("rows", given[0].get(), 2);
    const ArrayBuffer<std::int64_t> colors("colors", given[1].get(), 1);
    const ArrayBuffer<std::int64_t> limits("limits", given[2].get(), 1);
    const std::size_t m = rows.extent(0), n = rows.extent(1), gamma = limits.extent(0);
    if (colors.extent(0) != n) raise_problem("nearest_by_color(): colors must hold one color a point");
    for (const std::int64_t c : colors.values()) {
      if (c < 0 || static_cast<std::size_t>(c) >= gamma) {
        raise_problem("nearest_by_color(): a color is outside [0, " + std::to_string(gamma) + ")");
      }
    }
    for (const std::int64_t K : limits.values()) {
      if (K < 0) raise_problem("nearest_by_color(): a limit is negative");
    }
    std::vector<std::int64_t> counts(m * gamma, 0);
    std::vector<std::int64_t> points;
    std::vector<float> dists;
    {
      const Released released;
      std::vector<std::vector<Kept>> heaps(m * gamma);
      const float* r = rows.data();
      const std::int64_t* color = colors.data();
      for (std::size_t first = 0; first < n; first += kMaskChunk) {
        const std::size_t top = std::min(n, first + kMaskChunk);
        for (std::size_t i = 0; i < m; ++i) {
          const float* row = r + i * n;
          std::vector<Kept>* per_color = heaps.data() + i * gamma;
          for (std::size_t p = first; p < top; ++p) {
            const auto c = static_cast<std::size_t>(color[p]);
            const auto K = static_cast<std::size_t>(limits.data()[c]);
            std::vector<Kept>& heap = per_color[c];
            if (heap.size() < K) {
              heap.push_back({row[p], static_cast<std::int64_t>(p)});
              std::push_heap(heap.begin(), heap.end());
            } else if (K != 0 && row[p] < heap.front().dist) {
              std::pop_heap(heap.begin(), heap.end());
              heap.back() = {row[p], static_cast<std::int64_t>(p)};
              std::push_heap(heap.begin(), heap.end());
            }
          }
        }
      }
      for (std::size_t h = 0; h < heaps.size(); ++h) {
        std::sort_heap(heaps[h].begin(), heaps[h].end());
        counts[h] = static_cast<std::int64_t>(heaps[h].size());
        for (const Kept& kept : heaps[h]) {
          points.push_back(kept.point);
          dists.push_back(kept.dist);
        }
      }
    }
    PyRef counts_out = bytearray_of(counts);
    PyRef points_out = bytearray_of(points);
    PyRef dists_out = bytearray_of(dists);
    return own(PyTuple_Pack(3, counts_out.get(), points_out.get(), dists_out.get()));
  });
}

}  // namespace lomvar::ml
