// The kernels of the distributed route that look at single edges rather than whole
// tables: the edges inside a window of distances, and the labels of the assignment
// (declared in block_kernels.hpp with the other per-block kernels).
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/block_kernels.hpp"
#include "lomvar_ml_native/native_errors.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;

constexpr auto kAssignParams = std::array{
    Param{"rows", ParamKind::required},
    Param{"threshold", ParamKind::required},
    Param{"types", ParamKind::required},
    Param{"offsets", ParamKind::required},
    Param{"quota_sums", ParamKind::required},
    Param{"nearest", ParamKind::optional},
};
constexpr Signature kAssign{"assign_labels()", kAssignParams};

constexpr auto kWindowParams = std::array{
    Param{"rows", ParamKind::required},
    Param{"low", ParamKind::required},
    Param{"high", ParamKind::required},
    Param{"cap", ParamKind::required},
};
constexpr Signature kWindow{"window_edges()", kWindowParams};

// Position of each of T given types (W words each) by an open-addressing table.
class TypeIndex {
 public:
  TypeIndex(const std::uint64_t* types, std::size_t T, std::size_t W)
      : types_(types), W_(W), slots_(std::bit_ceil(std::max<std::size_t>(2 * T, 16)), -1) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t t = 0; t < T; ++t) {
      std::size_t s = mix(types + t * W, W) & mask;
      while (slots_[s] >= 0) s = (s + 1) & mask;
      slots_[s] = static_cast<std::int64_t>(t);
    }
  }

  // The position of key among the types, or −1.
  std::int64_t find(const std::uint64_t* key) const {
    const std::size_t mask = slots_.size() - 1;
    if (W_ == 1) {  // one word: compared inline
      for (std::size_t s = mix(key, 1) & mask;; s = (s + 1) & mask) {
        const std::int64_t t = slots_[s];
        if (t < 0 || types_[static_cast<std::size_t>(t)] == *key) return t;
      }
    }
    for (std::size_t s = mix(key, W_) & mask;; s = (s + 1) & mask) {
      const std::int64_t t = slots_[s];
      if (t < 0) return -1;
      if (std::memcmp(types_ + static_cast<std::size_t>(t) * W_, key, W_ * sizeof(std::uint64_t)) == 0) {
        return t;
      }
    }
  }

 private:
  const std::uint64_t* types_;
  std::size_t W_;
  std::vector<std::int64_t> slots_;  // slot → type position, −1 free; at most half full
};

}  // namespace

PyObject* window_edges(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<4>(kWindow, args, kwargs);
    const FloatBuffer rows("rows", given[0].get(), 2);
    const float low = convert_argument("low", given[1].get(), to_threshold);
    const float high = convert_argument("high", given[2].get(), to_threshold);
    const std::uint64_t cap = convert_argument("cap", given[3].get(), to_count);
    const std::size_t m = rows.extent(0), n = rows.extent(1), W = words_for(m);
    std::uint64_t count = 0;
    std::vector<std::uint64_t> masks;
    std::vector<std::int64_t> points;
    std::vector<std::int32_t> bits;
    std::vector<float> dists;
    {
      const Released released;
      const float* r = rows.data();
      std::vector<std::uint8_t> hit(n, 0);
      for (std::size_t j = 0; j < m; ++j) {
        const float* row = r + j * n;
        // Branch-free, so the compares run many points at a time; counted per chunk of
        // points small enough for 32 bits.
        for (std::size_t first = 0; first < n; first += kMaskChunk) {
          const std::size_t top = std::min(n, first + kMaskChunk);
          std::uint32_t inside = 0;
          for (std::size_t p = first; p < top; ++p) {
            const float v = row[p];
            const auto in = static_cast<std::uint8_t>(static_cast<int>(v > low) & static_cast<int>(v < high));
            inside += in;
            hit[p] = static_cast<std::uint8_t>(hit[p] | in);
          }
          count += inside;
        }
      }
      if (count <= cap) {
        std::vector<std::size_t> at;  // the points with an edge inside, ascending
        for (std::size_t p = 0; p < n; ++p) {
          if (hit[p] != 0) at.push_back(p);
        }
        masks.assign(at.size() * W, 0);
        for (std::size_t j = 0; j < m; ++j) {
          const float* row = r + j * n;
          for (std::size_t h = 0; h < at.size(); ++h) {
            const float d = row[at[h]];
            if (d <= low) masks[h * W + j / 64] |= std::uint64_t{1} << (j % 64);
            if (d > low && d < high) {
              points.push_back(static_cast<std::int64_t>(h));
              bits.push_back(static_cast<std::int32_t>(j));
              dists.push_back(d);
            }
          }
        }
      }
    }
    PyRef counted = count_to_py(count);
    PyRef masks_out = bytearray_of(masks);
    PyRef points_out = bytearray_of(points);
    PyRef bits_out = bytearray_of(bits);
    PyRef dists_out = bytearray_of(dists);
    return own(PyTuple_Pack(5, counted.get(), masks_out.get(), points_out.get(), bits_out.get(),
                            dists_out.get()));
  });
}

PyObject* assign_labels(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<6>(kAssign, args, kwargs);
    const FloatBuffer rows("rows", given[0].get(), 2);
    const float threshold = convert_argument("threshold", given[1].get(), to_threshold);
    const WordBuffer types("types", given[2].get(), 1);
    const ArrayBuffer<std::int64_t> offsets("offsets", given[3].get(), 1);
    const ArrayBuffer<std::int64_t> sums("quota_sums", given[4].get(), 1);
    const std::size_t m = rows.extent(0), n = rows.extent(1), W = words_for(m);
    const std::size_t T = offsets.extent(0);
    if (m == 0 || types.extent(0) != T * W || sums.extent(0) != T * m) {
      raise_problem("assign_labels(): types, offsets and quota_sums must describe the same types");
    }
    std::optional<ArrayBuffer<std::int64_t>> nearest;
    if (given[5] && given[5].get() != Py_None) {
      nearest.emplace("nearest", given[5].get(), 1);
      if (nearest->extent(0) != n) raise_problem("assign_labels(): nearest must hold one center a point");
      for (const std::int64_t c : nearest->values()) {
        if (c < 0 || static_cast<std::size_t>(c) >= m) raise_problem("assign_labels(): a nearest center is out of range");
      }
    }
    std::vector<std::int32_t> labels(n);
    std::vector<std::int64_t> loads(m, 0);
    bool missing = false;
    {
      const Released released;
      const TypeIndex index(types.data(), T, W);
      std::vector<std::int64_t> seen(T, 0);
      std::vector<std::uint64_t> masks(kMaskChunk * W);
      const float* r = rows.data();
      for_each_chunk(r, m, n, threshold, masks.data(),
                     [&](std::size_t first, std::size_t count, const std::uint64_t* chunk) {
                       for (std::size_t q = 0; q < count && !missing; ++q) {
                         const std::int64_t t = index.find(chunk + q * W);
                         if (t < 0) {
                           missing = true;
                           return;
                         }
                         const auto ut = static_cast<std::size_t>(t);
                         const std::int64_t rank = offsets.data()[ut] + seen[ut]++;
                         const std::int64_t* row = sums.data() + ut * m;
                         auto label = static_cast<std::size_t>(std::upper_bound(row, row + m, rank) - row);
                         if (label == m && nearest) {
                           label = static_cast<std::size_t>(nearest->data()[first + q]);
                         } else if (label == m) {  // beyond the quotas: the nearest center, the first of equals
                           const std::size_t p = first + q;
                           label = 0;
                           for (std::size_t j = 1; j < m; ++j) {
                             if (r[j * n + p] < r[label * n + p]) label = j;
                           }
                         }
                         labels[first + q] = static_cast<std::int32_t>(label);
                         ++loads[label];
                       }
                     });
    }
    if (missing) raise_problem("assign_labels(): a point's type is not among the given types");
    PyRef labels_out = bytearray_of(labels);
    PyRef loads_out = bytearray_of(loads);
    return own(PyTuple_Pack(2, labels_out.get(), loads_out.get()));
  });
}

}  // namespace lomvar::ml
