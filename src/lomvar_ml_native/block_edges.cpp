// The kernels of the distributed route that look at single edges rather than whole
// tables: the edges inside a window of distances, and the labels of the assignment
// (declared in block_kernels.hpp with the other per-block kernels).
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/block_kernels.hpp"
#include "lomvar_ml_native/native_errors.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;

constexpr auto kAssignParams = std::array{
    Param{"rows", ParamKind::required},
    Param{"thresholds", ParamKind::required},
    Param{"lengths", ParamKind::required},
    Param{"types", ParamKind::required},
    Param{"type_counts", ParamKind::required},
    Param{"offsets", ParamKind::required},
    Param{"quota_sums", ParamKind::required},
    Param{"labels", ParamKind::required},
};
constexpr Signature kAssign{"assign_labels()", kAssignParams};

constexpr auto kWindowParams = std::array{
    Param{"rows", ParamKind::required},
    Param{"lows", ParamKind::required},
    Param{"highs", ParamKind::required},
    Param{"lengths", ParamKind::required},
    Param{"cap", ParamKind::required},
};
constexpr Signature kWindow{"window_edges()", kWindowParams};

// Up to this many centers a type is looked up in an array over all 2^m types (8 KB).
constexpr std::size_t kDirectCenters = 10;

// Position of each of T given types (W words each) by an open-addressing table, or for
// at most kDirectCenters centers (m given) by an array indexed by the type itself.
class TypeIndex {
 public:
  TypeIndex(const std::uint64_t* types, std::size_t T, std::size_t W, std::size_t m = 0)
      : types_(types), W_(W) {
    if (m != 0 && m <= kDirectCenters) {
      direct_.assign(std::size_t{1} << m, -1);
      for (std::size_t t = 0; t < T; ++t) {
        if (types[t] >= direct_.size()) raise_problem("assign_labels(): a type has a bit beyond its centers");
        direct_[types[t]] = static_cast<std::int64_t>(t);
      }
      return;
    }
    if (W == 1) {  // a quarter full, the key beside its position: one read a probe
      words_.assign(std::bit_ceil(std::max<std::size_t>(4 * T, 16)), WordSlot{0, -1});
      const std::size_t mask = words_.size() - 1;
      for (std::size_t t = 0; t < T; ++t) {
        std::size_t s = mix(types + t, 1) & mask;
        while (words_[s].position >= 0) s = (s + 1) & mask;
        words_[s] = WordSlot{types[t], static_cast<std::int64_t>(t)};
      }
      return;
    }
    slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * T, 16)), -1);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t t = 0; t < T; ++t) {
      std::size_t s = mix(types + t * W, W) & mask;
      while (slots_[s] >= 0) s = (s + 1) & mask;
      slots_[s] = static_cast<std::int64_t>(t);
    }
  }

  // The position of key among the types, or −1.
  std::int64_t find(const std::uint64_t* key) const {
    if (!direct_.empty()) return direct_[*key];  // a key of m centers is below 2^m
    if (!words_.empty()) {
      const std::size_t mask = words_.size() - 1;
      for (std::size_t s = mix(key, 1) & mask;; s = (s + 1) & mask) {
        const WordSlot& slot = words_[s];
        if (slot.position < 0 || slot.key == *key) return slot.position;
      }
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = mix(key, W_) & mask;; s = (s + 1) & mask) {
      const std::int64_t t = slots_[s];
      if (t < 0) return -1;
      if (std::memcmp(types_ + static_cast<std::size_t>(t) * W_, key, W_ * sizeof(std::uint64_t)) == 0) {
        return t;
      }
    }
  }

 private:
  struct WordSlot {
    std::uint64_t key;
    std::int64_t position;  // −1: free
  };

  const std::uint64_t* types_;
  std::size_t W_;
  std::vector<WordSlot> words_;       // one-word types (more than kDirectCenters centers)
  std::vector<std::int64_t> slots_;   // slot → type position, −1 free; at most half full
  std::vector<std::int64_t> direct_;  // type → position, −1 absent (few centers only)
};

}  // namespace

PyObject* window_edges(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<5>(kWindow, args, kwargs);
    const FloatBuffer rows("rows", given[0].get(), 2);
    const FloatBuffer lows("lows", given[1].get(), 1);
    const FloatBuffer highs("highs", given[2].get(), 1);
    const std::size_t M = rows.extent(0), n = rows.extent(1), V = lows.extent(0);
    if (highs.extent(0) != V) raise_problem("window_edges(): lows and highs must hold one bound per window");
    const std::vector<std::size_t> lengths = row_counts("window_edges()", given[3].get(), V, M);
    const std::uint64_t cap = convert_argument("cap", given[4].get(), to_count);
    // Per window: the count so far and, while it is at most cap, the points with an edge
    // inside (their types at low) and the edges in point order (a point's centers ascending).
    struct Window {
      std::uint64_t count = 0;
      std::vector<std::uint64_t> masks;
      std::vector<std::int64_t> points;
      std::vector<std::int32_t> bits;
      std::vector<float> dists;
    };
    std::vector<Window> out(V);
    {
      const Released released;
      const float* r = rows.data();
      alignas(64) std::uint8_t hit[kMaskChunk];
      // Chunk-outer: every window reads the chunk's rows while they are in cache.
      for (std::size_t first = 0; first < n; first += kMaskChunk) {
        const std::size_t count = std::min(kMaskChunk, n - first);
        for (std::size_t v = 0; v < V; ++v) {
          Window& w = out[v];
          const std::size_t m = lengths[v], W = words_for(m);
          const float low = lows.data()[v], high = highs.data()[v];
          std::memset(hit, 0, count);
          std::uint32_t inside = 0;  // at most m·kMaskChunk
          for (std::size_t j = 0; j < m; ++j) {
            const float* row = r + j * n + first;
            // Branch-free, so the compares run many points at a time.
            for (std::size_t q = 0; q < count; ++q) {
              const float d = row[q];
              const auto in = static_cast<std::uint8_t>(static_cast<int>(d > low) & static_cast<int>(d < high));
              inside += in;
              hit[q] = static_cast<std::uint8_t>(hit[q] | in);
            }
          }
          const bool kept = w.count <= cap;
          w.count += inside;
          if (w.count > cap) {
            if (kept) w = Window{w.count, {}, {}, {}, {}};  // too many: the count only
            continue;
          }
          for (std::size_t q = 0; q < count && inside != 0; ++q) {
            if (hit[q] == 0) continue;
            const auto h = static_cast<std::int64_t>(w.masks.size() / W);
            w.masks.resize(w.masks.size() + W, 0);
            std::uint64_t* mask = w.masks.data() + w.masks.size() - W;
            for (std::size_t j = 0; j < m; ++j) {
              const float d = r[j * n + first + q];
              if (d <= low) mask[j / 64] |= std::uint64_t{1} << (j % 64);
              if (d > low && d < high) {
                w.points.push_back(h);
                w.bits.push_back(static_cast<std::int32_t>(j));
                w.dists.push_back(d);
              }
            }
          }
        }
      }
      // The edges by center, then point (a stable counting sort of the point order).
      for (std::size_t v = 0; v < V; ++v) {
        Window& w = out[v];
        if (w.bits.empty()) continue;
        std::vector<std::size_t> start(lengths[v] + 1, 0);
        for (const std::int32_t j : w.bits) ++start[static_cast<std::size_t>(j) + 1];
        for (std::size_t j = 0; j < lengths[v]; ++j) start[j + 1] += start[j];
        std::vector<std::int64_t> points(w.points.size());
        std::vector<std::int32_t> bits(w.bits.size());
        std::vector<float> dists(w.dists.size());
        for (std::size_t e = 0; e < w.bits.size(); ++e) {
          const std::size_t at = start[static_cast<std::size_t>(w.bits[e])]++;
          points[at] = w.points[e];
          bits[at] = w.bits[e];
          dists[at] = w.dists[e];
        }
        w.points.swap(points);
        w.bits.swap(bits);
        w.dists.swap(dists);
      }
    }
    PyRef list = new_list(V);
    for (std::size_t v = 0; v < V; ++v) {
      PyRef counted = count_to_py(out[v].count);
      PyRef masks_out = bytearray_of(out[v].masks);
      PyRef points_out = bytearray_of(out[v].points);
      PyRef bits_out = bytearray_of(out[v].bits);
      PyRef dists_out = bytearray_of(out[v].dists);
      set_list_item(list, v, own(PyTuple_Pack(5, counted.get(), masks_out.get(), points_out.get(),
                                              bits_out.get(), dists_out.get())));
    }
    return list;
  });
}

PyObject* assign_labels(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<8>(kAssign, args, kwargs);
    const FloatBuffer rows("rows", given[0].get(), 2);
    const FloatBuffer thresholds("thresholds", given[1].get(), 1);
    const std::size_t M = rows.extent(0), n = rows.extent(1), P = thresholds.extent(0);
    const std::vector<std::size_t> lengths = row_counts("assign_labels()", given[2].get(), P, M);
    const WordBuffer types("types", given[3].get(), 1);
    const ArrayBuffer<std::int64_t> type_counts("type_counts", given[4].get(), 1);
    const ArrayBuffer<std::int64_t> offsets("offsets", given[5].get(), 1);
    const ArrayBuffer<std::int64_t> sums("quota_sums", given[6].get(), 1);
    const int keep = PyObject_IsTrue(given[7].get());
    if (keep < 0) throw_python_error();
    // Per problem where its types, offsets and quota sums begin in the shared buffers.
    std::vector<std::size_t> at_type(P + 1, 0), at_word(P + 1, 0), at_sum(P + 1, 0), at_load(P + 1, 0);
    if (type_counts.extent(0) != P) raise_problem("assign_labels(): type_counts must hold one count per problem");
    for (std::size_t p = 0; p < P; ++p) {
      const std::int64_t T = type_counts.data()[p];
      if (T < 0) raise_problem("assign_labels(): a type count is negative");
      const auto t = static_cast<std::size_t>(T);
      at_type[p + 1] = at_type[p] + t;
      at_word[p + 1] = at_word[p] + t * words_for(lengths[p]);
      at_sum[p + 1] = at_sum[p] + t * lengths[p];
      at_load[p + 1] = at_load[p] + lengths[p];
    }
    if (types.extent(0) != at_word[P] || offsets.extent(0) != at_type[P] || sums.extent(0) != at_sum[P]) {
      raise_problem("assign_labels(): types, offsets and quota_sums must describe the same types");
    }
    std::vector<std::int32_t> labels(keep != 0 ? P * n : 0);
    std::vector<std::int64_t> loads(at_load[P], 0);
    bool missing = false;
    std::vector<TypeIndex> index;  // built with the lock held: it checks the types
    index.reserve(P);
    // Per problem and type: the rank of the block's next point of that type, and the
    // rank up to which points of the type have quotas (the last running sum). A type's
    // ranks only grow, so once one reaches its quotas the rest of the type goes to the
    // nearest center and its rank need not be counted on.
    std::vector<std::vector<std::int64_t>> next(P), within(P);
    std::size_t most = 1;
    for (std::size_t p = 0; p < P; ++p) {
      const std::size_t T = at_type[p + 1] - at_type[p], m = lengths[p];
      index.emplace_back(types.data() + at_word[p], T, words_for(m), m);
      next[p].assign(offsets.data() + at_type[p], offsets.data() + at_type[p + 1]);
      within[p].resize(T);
      for (std::size_t t = 0; t < T; ++t) within[p][t] = sums.data()[at_sum[p] + t * m + m - 1];
      most = std::max(most, m);
    }
    {
      const Released released;
      std::vector<std::uint64_t> masks(kMaskChunk * words_for(most));
      // The nearest of the first m rows per point of the chunk, for every m a problem
      // uses (slot_of[m - 1] its place, or none), from one running update over the rows.
      std::vector<std::size_t> slot_of(most, P);
      std::size_t slots = 0;
      for (std::size_t p = 0; p < P; ++p) {
        if (slot_of[lengths[p] - 1] == P) slot_of[lengths[p] - 1] = slots++;
      }
      std::vector<std::int32_t> nearest(slots * kMaskChunk);
      std::vector<float> best(kMaskChunk);
      std::vector<std::int32_t> which(kMaskChunk);
      std::vector<std::int64_t> found(kMaskChunk);
      std::vector<std::int32_t> chunk(kMaskChunk);  // the labels of a chunk when not kept
      std::vector<std::int64_t> partial(4 * most);
      const float* r = rows.data();
      // Chunk-outer: every problem labels the chunk's points while their rows are in cache.
      for (std::size_t first = 0; first < n && !missing; first += kMaskChunk) {
        const std::size_t count = std::min(kMaskChunk, n - first);
        for (std::size_t j = 0; j < most; ++j) {
          const float* row = r + j * n + first;
          if (j == 0) {
            std::copy(row, row + count, best.begin());
            std::fill(which.begin(), which.begin() + static_cast<std::ptrdiff_t>(count), 0);
          } else {
            const auto jj = static_cast<std::int32_t>(j);
            for (std::size_t q = 0; q < count; ++q) {  // strictly closer: the first of equals stays
              const bool closer = row[q] < best[q];
              best[q] = closer ? row[q] : best[q];
              which[q] = closer ? jj : which[q];
            }
          }
          if (slot_of[j] != P) {
            std::copy(which.begin(), which.begin() + static_cast<std::ptrdiff_t>(count),
                      nearest.begin() + static_cast<std::ptrdiff_t>(slot_of[j] * kMaskChunk));
          }
        }
        for (std::size_t p = 0; p < P && !missing; ++p) {
          const std::size_t m = lengths[p], W = words_for(m);
          fill_masks(r, m, n, first, count, thresholds.data()[p], masks.data());
          // The lookups first (independent, so they overlap), then the ranks, then the
          // loads: no point waits on a counter another point of its chunk just wrote,
          // except for ranks inside the quotas.
          for (std::size_t q = 0; q < count; ++q) found[q] = index[p].find(masks.data() + q * W);
          if (*std::min_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count)) < 0) {
            missing = true;
            break;
          }
          const std::int64_t* sum = sums.data() + at_sum[p];
          std::int64_t* rank_of = next[p].data();
          const std::int64_t* top = within[p].data();
          const std::int32_t* near = nearest.data() + slot_of[m - 1] * kMaskChunk;
          std::int32_t* label_out = keep != 0 ? labels.data() + p * n + first : chunk.data();
          for (std::size_t q = 0; q < count; ++q) {
            const auto t = static_cast<std::size_t>(found[q]);
            const std::int64_t rank = rank_of[t];
            std::int32_t label = near[q];  // beyond the quotas (most points): the nearest
            if (rank < top[t]) {
              const std::int64_t* row = sum + t * m;
              label = static_cast<std::int32_t>(std::upper_bound(row, row + m, rank) - row);
              rank_of[t] = rank + 1;
            }
            label_out[q] = label;
          }
          // Four partial counts, so that equal labels in a row do not wait on each other.
          std::fill(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(4 * m), 0);
          std::size_t q = 0;
          for (; q + 4 <= count; q += 4) {
            ++partial[static_cast<std::size_t>(label_out[q])];
            ++partial[m + static_cast<std::size_t>(label_out[q + 1])];
            ++partial[2 * m + static_cast<std::size_t>(label_out[q + 2])];
            ++partial[3 * m + static_cast<std::size_t>(label_out[q + 3])];
          }
          for (; q < count; ++q) ++partial[static_cast<std::size_t>(label_out[q])];
          std::int64_t* load = loads.data() + at_load[p];
          for (std::size_t c = 0; c < m; ++c) load[c] += partial[c] + partial[m + c] + partial[2 * m + c] + partial[3 * m + c];
        }
      }
    }
    if (missing) raise_problem("assign_labels(): a point's type is not among the given types");
    PyRef labels_out = bytearray_of(labels);
    PyRef loads_out = bytearray_of(loads);
    return own(PyTuple_Pack(2, labels_out.get(), loads_out.get()));
  });
}

}  // namespace lomvar::ml
