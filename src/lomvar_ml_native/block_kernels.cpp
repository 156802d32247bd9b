#include "lomvar_ml_native/block_kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lomvar_ml_native/native_errors.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "phase2/type_flow.hpp"
#include "space/blocked_distance.hpp"

namespace lomvar::ml {
namespace {

constexpr auto kDistanceParams = std::array{
    Param{"points", ParamKind::required},
    Param{"centers", ParamKind::required},
};
constexpr Signature kDistances{"block_distances()", kDistanceParams};

constexpr auto kMaskParams = std::array{
    Param{"rows", ParamKind::required},
    Param{"threshold", ParamKind::required},
};
constexpr Signature kMasks{"type_masks()", kMaskParams};

constexpr auto kTableParams = std::array{
    Param{"rows", ParamKind::required},
    Param{"thresholds", ParamKind::required},
};
constexpr Signature kTables{"type_tables()", kTableParams};

constexpr auto kFlowParams = std::array{
    Param{"types", ParamKind::required},
    Param{"counts", ParamKind::required},
    Param{"m", ParamKind::required},
    Param{"privacy_bound", ParamKind::required},
};
constexpr Signature kFlow{"type_flow()", kFlowParams};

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

// A read-only C-contiguous buffer of one or two dimensions whose items are T (float32,
// or 64-bit integers of either sign: their bits are read as T), released on exit.
template <class T>
class ArrayBuffer {
 public:
  ArrayBuffer(std::string_view name, PyObject* object, int ndim) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      prefix_type_error(name);
      throw_python_error();
    }
    held_ = true;
    std::string_view format = view_.format == nullptr ? "B" : view_.format;
    if (!format.empty() && (format[0] == '<' || format[0] == '=' || format[0] == '@')) {
      format.remove_prefix(1);
    }
    const bool is_float = format == "f";
    const bool is_int64 = format == "q" || format == "Q" || format == "l" || format == "L";
    const bool fits = std::is_floating_point_v<T> ? is_float : is_int64;
    if (!fits || view_.itemsize != sizeof(T) || view_.ndim != ndim) {
      raise_python(PyExc_TypeError,
                   "argument '" + std::string(name) + "': expected a " + std::to_string(ndim) +
                       "-D C-contiguous " + (std::is_floating_point_v<T> ? "float32" : "int64") +
                       " array");
    }
  }
  ArrayBuffer(const ArrayBuffer&) = delete;
  ArrayBuffer& operator=(const ArrayBuffer&) = delete;
  ~ArrayBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }

  const T* data() const { return static_cast<const T*>(view_.buf); }
  std::size_t extent(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
  std::span<const T> values() const { return {data(), static_cast<std::size_t>(view_.len) / sizeof(T)}; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

using FloatBuffer = ArrayBuffer<float>;
using WordBuffer = ArrayBuffer<std::uint64_t>;

// Releases the interpreter lock for its lifetime (the kernels touch no Python object).
class Released {
 public:
  Released() : state_(PyEval_SaveThread()) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

PyRef new_bytearray(std::size_t bytes) {
  PyRef array = own(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
  if (PyByteArray_AsString(array.get()) == nullptr) throw_python_error();
  return array;
}

// Copies `values` into a new bytearray (its storage has no alignment guarantee, so the
// kernels write into vectors and the bytes are copied once).
template <class T>
PyRef bytearray_of(const std::vector<T>& values) {
  PyRef array = new_bytearray(values.size() * sizeof(T));
  if (!values.empty()) {
    std::memcpy(PyByteArray_AsString(array.get()), values.data(), values.size() * sizeof(T));
  }
  return array;
}

float to_threshold(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw_python_error();
  return static_cast<float>(value);
}

std::size_t words_for(std::size_t m) { return m == 0 ? 1 : (m + 63) / 64; }

constexpr std::size_t kMaskChunk = 512;  // points per chunk: its masks stay in L1

// masks[(p − first)·W + j/64] bit j%64 set when rows[j·n + p] <= threshold, for the
// points p of [first, first + count), count ≤ kMaskChunk. The loop over points is
// innermost, so it runs over contiguous rows and vectorises.
void fill_masks(const float* rows, std::size_t m, std::size_t n, std::size_t first,
                std::size_t count, float threshold, std::uint64_t* masks) {
  const std::size_t W = words_for(m);
  std::memset(masks, 0, count * W * sizeof(std::uint64_t));
  // Eight centers at a time into bytes, then each byte into its place in the point's
  // word. The compares run sixteen points at a time (four compares, two packs to bytes).
  alignas(64) std::uint8_t bits[kMaskChunk];
  for (std::size_t base = 0; base < m; base += 8) {
    std::memset(bits, 0, count);
    const std::size_t top = std::min(m, base + 8);
    for (std::size_t j = base; j < top; ++j) {
      const float* row = rows + j * n + first;
      const auto bit = static_cast<std::uint8_t>(1u << (j - base));
      std::size_t p = 0;
#if defined(__SSE2__)
      const __m128 limit = _mm_set1_ps(threshold);
      const __m128i bit16 = _mm_set1_epi8(static_cast<char>(bit));
      for (; p + 16 <= count; p += 16) {
        const __m128i a = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(row + p), limit));
        const __m128i b = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(row + p + 4), limit));
        const __m128i c = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(row + p + 8), limit));
        const __m128i d = _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(row + p + 12), limit));
        const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        auto* out = reinterpret_cast<__m128i*>(bits + p);
        _mm_store_si128(out, _mm_or_si128(_mm_load_si128(out), _mm_and_si128(packed, bit16)));
      }
#endif
      for (; p < count; ++p) {
        if (row[p] <= threshold) bits[p] = static_cast<std::uint8_t>(bits[p] | bit);
      }
    }
    const std::size_t word = base / 64;
    const unsigned shift = static_cast<unsigned>(base % 64);
    if (W == 1) {
      for (std::size_t p = 0; p < count; ++p) masks[p] |= static_cast<std::uint64_t>(bits[p]) << shift;
    } else {
      for (std::size_t p = 0; p < count; ++p) {
        masks[p * W + word] |= static_cast<std::uint64_t>(bits[p]) << shift;
      }
    }
  }
}

// visit(first, count, masks) for every chunk of points in order, the chunk's types in
// `masks` (count·W words, overwritten by the next chunk).
template <class Visit>
void for_each_chunk(const float* rows, std::size_t m, std::size_t n, float threshold,
                    std::uint64_t* masks, Visit&& visit) {
  for (std::size_t first = 0; first < n; first += kMaskChunk) {
    const std::size_t count = std::min(kMaskChunk, n - first);
    fill_masks(rows, m, n, first, count, threshold, masks);
    visit(first, count, masks);
  }
}

std::uint64_t mix(const std::uint64_t* key, std::size_t W) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (std::size_t w = 0; w < W; ++w) {
    h ^= key[w] + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  return h;
}

// Distinct masks of n points (W words each) with their counts, in first-seen order:
// an open-addressing table of slot → distinct index, doubled at half load.
struct TypeCounts {
  std::vector<std::uint64_t> types;  // T·W words
  std::vector<std::int64_t> counts;  // T
};

class TypeCounter {
 public:
  explicit TypeCounter(std::size_t W) : W_(W), slots_(1024, -1) {}

  void add(const std::uint64_t* masks, std::size_t count) {
    if (W_ == 1) {
      for (std::size_t p = 0; p < count; ++p) add_word(masks[p]);
    } else {
      for (std::size_t p = 0; p < count; ++p) add_one(masks + p * W_);
    }
  }

  TypeCounts take() { return std::move(out_); }

 private:
  // One word: the same table with the key compared inline.
  void add_word(std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = mix(&key, 1) & mask;; s = (s + 1) & mask) {
      const std::int64_t t = slots_[s];
      if (t < 0) {
        add_one(&key);
        return;
      }
      if (out_.types[static_cast<std::size_t>(t)] == key) {
        ++out_.counts[static_cast<std::size_t>(t)];
        return;
      }
    }
  }

  void add_one(const std::uint64_t* key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = mix(key, W_) & mask;; s = (s + 1) & mask) {
      const std::int64_t t = slots_[s];
      if (t < 0) {
        out_.types.insert(out_.types.end(), key, key + W_);
        out_.counts.push_back(1);
        slots_[s] = static_cast<std::int64_t>(out_.counts.size() - 1);
        if (2 * out_.counts.size() > slots_.size()) grow();
        return;
      }
      if (std::memcmp(out_.types.data() + static_cast<std::size_t>(t) * W_, key,
                      W_ * sizeof(std::uint64_t)) == 0) {
        ++out_.counts[static_cast<std::size_t>(t)];
        return;
      }
    }
  }

  void grow() {
    std::vector<std::int64_t> grown(2 * slots_.size(), -1);
    const std::size_t mask = grown.size() - 1;
    for (std::size_t t = 0; t < out_.counts.size(); ++t) {
      std::size_t s = mix(out_.types.data() + t * W_, W_) & mask;
      while (grown[s] >= 0) s = (s + 1) & mask;
      grown[s] = static_cast<std::int64_t>(t);
    }
    slots_.swap(grown);
  }

  std::size_t W_;
  std::vector<std::int64_t> slots_;  // slot → distinct index, −1 free; at most half full
  TypeCounts out_;
};

// Up to this many centers a table is counted into an array of all 2^m types.
constexpr std::size_t kDenseCenters = 16;

TypeCounts count_dense(const float* rows, std::size_t m, std::size_t n, float threshold,
                       std::uint64_t* masks) {
  std::vector<std::int64_t> all(std::size_t{1} << m, 0);
  for_each_chunk(rows, m, n, threshold, masks,
                 [&](std::size_t, std::size_t count, const std::uint64_t* chunk) {
                   for (std::size_t p = 0; p < count; ++p) ++all[chunk[p]];
                 });
  TypeCounts out;
  for (std::size_t t = 0; t < all.size(); ++t) {
    if (all[t] == 0) continue;
    out.types.push_back(t);
    out.counts.push_back(all[t]);
  }
  return out;
}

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

PyObject* block_distances(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<2>(kDistances, args, kwargs);
    const FloatBuffer points("points", given[0].get(), 2);
    const FloatBuffer centers("centers", given[1].get(), 2);
    const std::size_t n = points.extent(0), d = points.extent(1), m = centers.extent(0);
    if (centers.extent(1) != d) {
      raise_problem("centers have " + std::to_string(centers.extent(1)) +
                    " coordinates but the points have " + std::to_string(d));
    }
    std::vector<float> out(n * m);
    {
      const Released released;
      dist_rows(points.data(), n, d, centers.data(), m, out.data(), n);
    }
    return bytearray_of(out);
  });
}

PyObject* type_masks(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<2>(kMasks, args, kwargs);
    const FloatBuffer rows("rows", given[0].get(), 2);
    const float threshold = convert_argument("threshold", given[1].get(), to_threshold);
    const std::size_t m = rows.extent(0), n = rows.extent(1);
    const std::size_t W = words_for(m);
    std::vector<std::uint64_t> masks(n * W);
    {
      const Released released;
      std::vector<std::uint64_t> scratch(kMaskChunk * W);
      for_each_chunk(rows.data(), m, n, threshold, scratch.data(),
                     [&](std::size_t first, std::size_t count, const std::uint64_t* chunk) {
                       std::memcpy(masks.data() + first * W, chunk,
                                   count * W * sizeof(std::uint64_t));
                     });
    }
    return bytearray_of(masks);
  });
}

PyObject* type_tables(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<2>(kTables, args, kwargs);
    const FloatBuffer rows("rows", given[0].get(), 2);
    const FloatBuffer thresholds("thresholds", given[1].get(), 1);
    const std::size_t m = rows.extent(0), n = rows.extent(1), q = thresholds.extent(0);
    const std::size_t W = words_for(m);
    std::vector<TypeCounts> tables(q);
    {
      const Released released;
      std::vector<std::uint64_t> masks(kMaskChunk * W);
      for (std::size_t i = 0; i < q; ++i) {
        if (m <= kDenseCenters) {
          tables[i] = count_dense(rows.data(), m, n, thresholds.data()[i], masks.data());
          continue;
        }
        TypeCounter counter(W);
        for_each_chunk(rows.data(), m, n, thresholds.data()[i], masks.data(),
                       [&](std::size_t, std::size_t count, const std::uint64_t* chunk) {
                         counter.add(chunk, count);
                       });
        tables[i] = counter.take();
      }
    }
    PyRef list = new_list(q);
    for (std::size_t i = 0; i < q; ++i) {
      PyRef types = bytearray_of(tables[i].types);
      PyRef counts = bytearray_of(tables[i].counts);
      set_list_item(list, i, own(PyTuple_Pack(2, types.get(), counts.get())));
    }
    return list;
  });
}

PyObject* type_flow(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<4>(kFlow, args, kwargs);
    const WordBuffer types("types", given[0].get(), 1);
    const WordBuffer counts("counts", given[1].get(), 1);
    const std::uint64_t m = convert_argument("m", given[2].get(), to_count);
    const std::uint64_t L = convert_argument("privacy_bound", given[3].get(), to_count);
    if (m != 0 && L > std::numeric_limits<std::uint64_t>::max() / m) {
      raise_problem("privacy_bound times the number of centers exceeds 2^64 - 1");
    }
    TypeFlow flow;
    {
      const Released released;
      flow = lomvar::type_flow(types.values(), counts.values(), m, L);
    }
    PyRef value = count_to_py(flow.value);
    PyRef served = bytearray_of(flow.served);
    return own(PyTuple_Pack(2, value.get(), served.get()));
  });
}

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
