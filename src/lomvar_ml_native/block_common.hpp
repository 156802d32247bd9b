// Helpers shared by the per-block kernels (block_kernels.cpp, block_edges.cpp): read-only
// typed views of numpy buffers, the interpreter lock released around a kernel, results
// copied into bytearrays, and the point types of a chunk of points at a threshold.
//
// Invariant: a type's bit j (word j / 64, position j % 64) is set exactly when the j-th
// distance row holds a value <= the threshold for that point, the same comparison in
// every kernel, so the kernels agree on every type.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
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

namespace lomvar::ml::block_common {

// A C-contiguous buffer of one or two dimensions whose items are T (float32, or 64-bit
// integers of either sign: their bits are read as T), read-only unless taken writable,
// released on exit.
template <class T>
class ArrayBuffer {
 public:
  ArrayBuffer(std::string_view name, PyObject* object, int ndim, bool writable = false) {
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(object, &view_, flags) != 0) {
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
  // Only for a buffer taken writable.
  T* mutable_data() const { return static_cast<T*>(view_.buf); }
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

inline PyRef new_bytearray(std::size_t bytes) {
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

inline float to_threshold(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw_python_error();
  return static_cast<float>(value);
}

inline std::size_t words_for(std::size_t m) { return m == 0 ? 1 : (m + 63) / 64; }

inline constexpr std::size_t kMaskChunk = 512;  // points per chunk: its masks stay in L1

// masks[(p − first)·W + j/64] bit j%64 set when rows[j·n + p] <= threshold, for the
// points p of [first, first + count), count ≤ kMaskChunk. The loop over points is
// innermost, so it runs over contiguous rows and vectorises.
inline void fill_masks(const float* rows, std::size_t m, std::size_t n, std::size_t first,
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

// The row counts of q problems over an (m, n) array of rows: every problem's m rows when
// `object` is absent or None, else an int64 buffer of q counts, each in [1, m].
inline std::vector<std::size_t> row_counts(std::string_view kernel, PyObject* object, std::size_t q,
                                           std::size_t m) {
  if (object == nullptr || object == Py_None) return std::vector<std::size_t>(q, m);
  const ArrayBuffer<std::int64_t> given("lengths", object, 1);
  if (given.extent(0) != q) {
    raise_problem(std::string(kernel) + ": lengths must hold one row count per problem");
  }
  std::vector<std::size_t> out(q);
  for (std::size_t i = 0; i < q; ++i) {
    const std::int64_t rows = given.data()[i];
    if (rows < 1 || static_cast<std::uint64_t>(rows) > m) {
      raise_problem(std::string(kernel) + ": a row count is outside [1, " +
                                         std::to_string(m) + "]");
    }
    out[i] = static_cast<std::size_t>(rows);
  }
  return out;
}

inline std::uint64_t mix(const std::uint64_t* key, std::size_t W) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (std::size_t w = 0; w < W; ++w) {
    h ^= key[w] + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  return h;
}

}  // namespace lomvar::ml::block_common
