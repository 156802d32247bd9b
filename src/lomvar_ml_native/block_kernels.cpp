#include "lomvar_ml_native/block_kernels.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "phase2/type_flow.hpp"
#include "space/blocked_distance.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;

constexpr auto kDistanceParams = std::array{
    Param{"points", ParamKind::required},
    Param{"centers", ParamKind::required},
    Param{"out", ParamKind::optional},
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
    Param{"lengths", ParamKind::optional},
};
constexpr Signature kTables{"type_tables()", kTableParams};

constexpr auto kFlowParams = std::array{
    Param{"types", ParamKind::required},
    Param{"counts", ParamKind::required},
    Param{"m", ParamKind::required},
    Param{"privacy_bound", ParamKind::required},
};
constexpr Signature kFlow{"type_flow()", kFlowParams};


// Distinct masks of n points (W words each) with their counts, in first-seen order:
// open addressing, the table doubled at a quarter full (one word: keys in the slots)
// or at half full (several words: slot → distinct index).
struct TypeCounts {
  std::vector<std::uint64_t> types;  // T·W words
  std::vector<std::int64_t> counts;  // T
};

class TypeCounter {
 public:
  explicit TypeCounter(std::size_t W) : W_(W) {
    if (W == 1) {
      words_.assign(1024, WordSlot{0, -1});
    } else {
      slots_.assign(1024, -1);
    }
  }

  void add(const std::uint64_t* masks, std::size_t count) {
    if (W_ == 1) {
      for (std::size_t p = 0; p < count; ++p) add_word(masks[p]);
    } else {
      for (std::size_t p = 0; p < count; ++p) add_one(masks + p * W_);
    }
  }

  TypeCounts take() { return std::move(out_); }

 private:
  // One word: the key beside its position in the slot (one read a probe), at most a
  // quarter full.
  void add_word(std::uint64_t key) {
    const std::size_t mask = words_.size() - 1;
    for (std::size_t s = mix(&key, 1) & mask;; s = (s + 1) & mask) {
      WordSlot& slot = words_[s];
      if (slot.position < 0) {
        out_.types.push_back(key);
        out_.counts.push_back(1);
        slot = WordSlot{key, static_cast<std::int64_t>(out_.counts.size() - 1)};
        if (4 * out_.counts.size() > words_.size()) grow_words();
        return;
      }
      if (slot.key == key) {
        ++out_.counts[static_cast<std::size_t>(slot.position)];
        return;
      }
    }
  }

  void grow_words() {
    std::vector<WordSlot> grown(2 * words_.size(), WordSlot{0, -1});
    const std::size_t mask = grown.size() - 1;
    for (std::size_t t = 0; t < out_.counts.size(); ++t) {
      std::size_t s = mix(out_.types.data() + t, 1) & mask;
      while (grown[s].position >= 0) s = (s + 1) & mask;
      grown[s] = WordSlot{out_.types[t], static_cast<std::int64_t>(t)};
    }
    words_.swap(grown);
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

  struct WordSlot {
    std::uint64_t key;
    std::int64_t position;  // −1: free
  };

  std::size_t W_;
  std::vector<WordSlot> words_;      // W = 1: key and distinct index, at most a quarter full
  std::vector<std::int64_t> slots_;  // W > 1: slot → distinct index, −1 free; at most half full
  TypeCounts out_;
};

// Up to this many centers a table is counted into an array of all 2^m types (at most
// 8 KB: it stays in L1 while the chunks stream past; many tables are counted at once).
constexpr std::size_t kDenseCenters = 10;

// The counts of one table while its points are visited chunk by chunk: all 2^m counts
// for a few centers (types ascending at the end), else the hash (first-seen order).
class TableCount {
 public:
  explicit TableCount(std::size_t m)
      : m_(m), counter_(words_for(m)) {
    if (m <= kDenseCenters) all_.assign(std::size_t{1} << m, 0);
  }

  void add(const std::uint64_t* masks, std::size_t count) {
    if (m_ > kDenseCenters) {
      counter_.add(masks, count);
      return;
    }
    for (std::size_t p = 0; p < count; ++p) ++all_[masks[p]];
  }

  TypeCounts take() {
    if (m_ > kDenseCenters) return counter_.take();
    TypeCounts out;
    for (std::size_t t = 0; t < all_.size(); ++t) {
      if (all_[t] == 0) continue;
      out.types.push_back(t);
      out.counts.push_back(all_[t]);
    }
    return out;
  }

 private:
  std::size_t m_;
  TypeCounter counter_;
  std::vector<std::int64_t> all_;  // count of every type, m <= kDenseCenters only
};

// Table i: the types of the first lengths[i] rows at thresholds[i]. The points are read
// chunk by chunk and every table takes its masks from the chunk while its rows are in
// cache, so the rows are read from memory once whatever the number of tables.
std::vector<TypeCounts> count_tables(const float* rows, std::size_t n, std::span<const std::size_t> lengths,
                                     std::span<const float> thresholds) {
  std::vector<TableCount> tables;
  tables.reserve(lengths.size());
  std::size_t most = 0;
  for (const std::size_t m : lengths) {
    tables.emplace_back(m);
    most = std::max(most, m);
  }
  std::vector<std::uint64_t> masks(kMaskChunk * words_for(most));
  for (std::size_t first = 0; first < n; first += kMaskChunk) {
    const std::size_t count = std::min(kMaskChunk, n - first);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      fill_masks(rows, lengths[i], n, first, count, thresholds[i], masks.data());
      tables[i].add(masks.data(), count);
    }
  }
  std::vector<TypeCounts> out;
  out.reserve(tables.size());
  for (auto& table : tables) out.push_back(table.take());
  return out;
}

}  // namespace

PyObject* block_distances(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<3>(kDistances, args, kwargs);
    const FloatBuffer points("points", given[0].get(), 2);
    const FloatBuffer centers("centers", given[1].get(), 2);
    const std::size_t n = points.extent(0), d = points.extent(1), m = centers.extent(0);
    if (centers.extent(1) != d) {
      raise_problem("centers have " + std::to_string(centers.extent(1)) +
                    " coordinates but the points have " + std::to_string(d));
    }
    if (given[2].get() != nullptr && given[2].get() != Py_None) {
      // Into the caller's (m, n) array (one already in memory: no fresh pages to fault).
      const FloatBuffer into("out", given[2].get(), 2, true);
      if (into.extent(0) != m || into.extent(1) != n) {
        raise_problem("block_distances(): out must be one row a center, one value a point");
      }
      {
        const Released released;
        dist_rows(points.data(), n, d, centers.data(), m, into.mutable_data(), n);
      }
      return own(Py_NewRef(given[2].get()));
    }
    // Written in place: the kernel's stores need no alignment.
    PyRef out = new_bytearray(n * m * sizeof(float));
    auto* values = reinterpret_cast<float*>(PyByteArray_AsString(out.get()));
    {
      const Released released;
      dist_rows(points.data(), n, d, centers.data(), m, values, n);
    }
    return out;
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
    const auto given = parse_arguments<3>(kTables, args, kwargs);
    const FloatBuffer rows("rows", given[0].get(), 2);
    const FloatBuffer thresholds("thresholds", given[1].get(), 1);
    const std::size_t m = rows.extent(0), n = rows.extent(1), q = thresholds.extent(0);
    const std::vector<std::size_t> lengths = row_counts("type_tables()", given[2].get(), q, m);
    std::vector<TypeCounts> tables;
    {
      const Released released;
      tables = count_tables(rows.data(), n, lengths, thresholds.values());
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

}  // namespace lomvar::ml
