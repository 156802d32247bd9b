// The nearest points of every color to every center of a block, and the covering radii
// of several center lists over one array of rows (declared in block_kernels.hpp with the
// other per-block kernels).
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
#include <limits>
#include <string>
#include <vector>

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/block_kernels.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "space/blocked_distance.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;

constexpr auto kNearParams = std::array{
    Param{"rows", ParamKind::required},
    Param{"colors", ParamKind::required},
    Param{"limits", ParamKind::required},
};
constexpr Signature kNear{"nearest_by_color()", kNearParams};

constexpr auto kStepParams = std::array{
    Param{"points", ParamKind::required},
    Param{"center", ParamKind::required},
    Param{"row", ParamKind::required},
    Param{"near", ParamKind::required},
    Param{"first", ParamKind::required},
};
constexpr Signature kStep{"nearest_step()", kStepParams};

constexpr auto kCoverParams = std::array{
    Param{"points", ParamKind::required},
    Param{"centers", ParamKind::required},
    Param{"lists", ParamKind::required},
    Param{"lengths", ParamKind::required},
};
constexpr Signature kCover{"cover_radii()", kCoverParams};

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

PyObject* nearest_step(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<5>(kStep, args, kwargs);
    const FloatBuffer points("points", given[0].get(), 2);
    const FloatBuffer center("center", given[1].get(), 2);
    const FloatBuffer row("row", given[2].get(), 1, true);
    const FloatBuffer near("near", given[3].get(), 1, true);
    const int first = PyObject_IsTrue(given[4].get());
    if (first < 0) throw_python_error();
    const std::size_t n = points.extent(0), d = points.extent(1);
    if (center.extent(0) != 1 || center.extent(1) != d) raise_problem("nearest_step(): center must be one point of the points' dimension");
    if (row.extent(0) != n || near.extent(0) != n) raise_problem("nearest_step(): row and near must hold one value a point");
    {
      const Released released;
      float* out = row.mutable_data();
      float* best = near.mutable_data();
      // Chunk by chunk, so the row is still in cache when the running minimum reads it.
      for (std::size_t at = 0; at < n; at += kMaskChunk) {
        const std::size_t count = std::min(kMaskChunk, n - at);
        dist_rows(points.data() + at * d, count, d, center.data(), 1, out + at, count);
        if (first != 0) {
          std::copy(out + at, out + at + count, best + at);
        } else {
          for (std::size_t q = at; q < at + count; ++q) best[q] = std::min(best[q], out[q]);
        }
      }
    }
    return own(Py_NewRef(Py_None));
  });
}

PyObject* cover_radii(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<4>(kCover, args, kwargs);
    const FloatBuffer points("points", given[0].get(), 2);
    const FloatBuffer centers("centers", given[1].get(), 2);
    const ArrayBuffer<std::int64_t> lists("lists", given[2].get(), 1);
    const ArrayBuffer<std::int64_t> lengths("lengths", given[3].get(), 1);
    const std::size_t n = points.extent(0), d = points.extent(1), u = centers.extent(0);
    const std::size_t P = lengths.extent(0);
    if (centers.extent(1) != d) {
      raise_problem("centers have " + std::to_string(centers.extent(1)) + " coordinates but the points have " +
                    std::to_string(d));
    }
    std::vector<std::size_t> at(P + 1, 0);
    for (std::size_t p = 0; p < P; ++p) {
      if (lengths.data()[p] < 1) raise_problem("cover_radii(): a list is empty");
      at[p + 1] = at[p] + static_cast<std::size_t>(lengths.data()[p]);
    }
    if (lists.extent(0) != at[P]) raise_problem("cover_radii(): lists must hold the lengths' entries");
    for (const std::int64_t row : lists.values()) {
      if (row < 0 || static_cast<std::size_t>(row) >= u) raise_problem("cover_radii(): a list names a center beyond the centers");
    }
    // Per list: the largest over the points of the smallest of its distances, and its
    // largest distance; -inf for a block without points.
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    std::vector<float> out(2 * P, kNone);
    {
      const Released released;
      std::vector<float> top(u, kNone);
      std::vector<float> rows(u * kMaskChunk);  // the chunk's distances, one row per center
      std::vector<float> near(kMaskChunk);
      for (std::size_t first = 0; first < n; first += kMaskChunk) {
        const std::size_t count = std::min(kMaskChunk, n - first);
        dist_rows(points.data() + first * d, count, d, centers.data(), u, rows.data(), kMaskChunk);
        for (std::size_t j = 0; j < u; ++j) {
          const float* row = rows.data() + j * kMaskChunk;
          for (std::size_t q = 0; q < count; ++q) top[j] = std::max(top[j], row[q]);
        }
        for (std::size_t p = 0; p < P; ++p) {
          const std::int64_t* list = lists.data() + at[p];
          const float* row = rows.data() + static_cast<std::size_t>(list[0]) * kMaskChunk;
          std::copy(row, row + count, near.begin());
          for (std::size_t t = 1; t < at[p + 1] - at[p]; ++t) {
            row = rows.data() + static_cast<std::size_t>(list[t]) * kMaskChunk;
            for (std::size_t q = 0; q < count; ++q) near[q] = std::min(near[q], row[q]);
          }
          float cover = out[2 * p];
          for (std::size_t q = 0; q < count; ++q) cover = std::max(cover, near[q]);
          out[2 * p] = cover;
        }
      }
      for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t t = at[p]; t < at[p + 1]; ++t) {
          out[2 * p + 1] = std::max(out[2 * p + 1], top[static_cast<std::size_t>(lists.data()[t])]);
        }
      }
    }
    return bytearray_of(out);
  });
}

}  // namespace lomvar::ml
