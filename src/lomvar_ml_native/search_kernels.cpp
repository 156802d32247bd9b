#include "lomvar_ml_native/search_kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/search_common.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "utilities/system.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;
using namespace search_common;

constexpr auto kNearestParams = std::array{Param{"rows", ParamKind::required},
                                           Param{"previous", ParamKind::optional},
                                           Param{"in_place", ParamKind::keyword_only}};
constexpr Signature kNearest{"nearest_two()", kNearestParams};

constexpr auto kDistanceParams = std::array{
    Param{"columns", ParamKind::required}, Param{"points", ParamKind::required},
    Param{"thread_count", ParamKind::keyword_only},
};
constexpr Signature kDistances{"point_distances()", kDistanceParams};

constexpr auto kCoverParams = std::array{
    Param{"columns", ParamKind::required}, Param{"q", ParamKind::required},
    Param{"first", ParamKind::required},   Param{"second", ParamKind::required},
    Param{"nearest", ParamKind::required}, Param{"m", ParamKind::required},
    Param{"radius", ParamKind::required},  Param{"thread_count", ParamKind::keyword_only},
};
constexpr Signature kCover{"cover_moves()", kCoverParams};

constexpr auto kBoundParams = std::array{
    Param{"rows", ParamKind::required}, Param{"first", ParamKind::required},
    Param{"radius", ParamKind::required}, Param{"thread_count", ParamKind::keyword_only},
};
constexpr Signature kBound{"swap_in_bound()", kBoundParams};

constexpr float kInf = std::numeric_limits<float>::infinity();

PyRef tuple_of(std::initializer_list<PyRef*> items) {
  PyRef tuple = own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyRef* item : items) {
    if (PyTuple_SetItem(tuple.get(), i++, item->release()) != 0) throw_python_error();
  }
  return tuple;
}

// The nearest two of every point after row j of the (m, n) rows changed, from (first,
// second, nearest, runner) of the rows before, updated in place.
void update_after_swap(const float* rows, std::size_t m, std::size_t n, std::int64_t j,
                       float* first, float* second, std::int64_t* nearest,
                       std::int64_t* runner) {
  const float* fresh = rows + static_cast<std::size_t>(j) * n;
  // Only the points that had row j among their two or that the new row j comes within
  // their second can change: listed without a branch a point (most are not).
  const auto touched = std::make_unique_for_overwrite<std::size_t[]>(n);
  std::size_t count = 0;
  {
    const std::int64_t* a = nearest;
    const std::int64_t* b = runner;
    const float* s = second;
    for (std::size_t p = 0; p < n; ++p) {
      touched[count] = p;
      count += static_cast<std::size_t>((a[p] == j) | (b[p] == j) | (fresh[p] <= s[p]));
    }
  }
  // The two of a point are the least two (value, position) pairs over the rows. With
  // row j among them the pair it leaves is known from the other unless the new value of
  // j falls behind the second: those points are searched again over every row.
  std::vector<std::size_t> again;
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t p = touched[t];
    float& f = first[p];
    float& s = second[p];
    std::int64_t& a = nearest[p];
    std::int64_t& b = runner[p];
    const float v = fresh[p];
    if (a == j) {
      // (s, b) is the least pair of the other rows.
      if (v < s || (v == s && j < b)) {
        f = v;
      } else {
        again.push_back(p);
      }
    } else if (b == j) {
      // (f, a) is the least pair; every other row's pair lies behind (s, j).
      if (v < f || (v == f && j < a)) {
        s = f, b = a, f = v, a = j;
      } else if (v <= s) {
        s = v;
      } else {
        again.push_back(p);
      }
    } else if (v < f || (v == f && j < a)) {
      // Row j was neither of the two: it enters like a new row.
      s = f, b = a, f = v, a = j;
    } else if (v < s || (v == s && j < b)) {
      s = v, b = j;
    }
  }
  // The others over every row, a row at a time (ascending points within a row), as the
  // full pass does.
  for (const std::size_t p : again) {
    first[p] = kInf, second[p] = kInf, nearest[p] = -1, runner[p] = -1;
  }
  for (std::size_t i = 0; i < m; ++i) {
    const float* row = rows + i * n;
    const auto position = static_cast<std::int64_t>(i);
    for (const std::size_t p : again) {
      const float v = row[p];
      if (v < first[p]) {
        second[p] = first[p], runner[p] = nearest[p];
        first[p] = v, nearest[p] = position;
      } else if (v < second[p]) {
        second[p] = v, runner[p] = position;
      }
    }
  }
}

}  // namespace

PyObject* nearest_two(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<3>(kNearest, args, kwargs);
    const ArrayBuffer<float> rows("rows", given[0].get(), 2);
    const std::size_t m = rows.extent(0);
    const std::size_t n = rows.extent(1);
    std::vector<float> first, second;
    std::vector<std::int64_t> nearest, runner;
    const bool incremental = given[1] && given[1].get() != Py_None;
    const bool in_place = given[2] && to_flag(given[2].get());
    if (in_place && !incremental) raise_problem("in_place needs the previous state");
    if (incremental) {
      // The previous state and the position whose row changed: only the points that had
      // that row nearest or second nearest are searched again over all rows.
      const auto parts = std::array<PyObject*, 5>{
          PyTuple_GetItem(given[1].get(), 0), PyTuple_GetItem(given[1].get(), 1),
          PyTuple_GetItem(given[1].get(), 2), PyTuple_GetItem(given[1].get(), 3),
          PyTuple_GetItem(given[1].get(), 4)};
      for (PyObject* part : parts) {
        if (part == nullptr) throw_python_error();
      }
      const std::uint64_t changed = to_count(parts[0]);
      const ArrayBuffer<float> old_first("previous", parts[1], 1, in_place);
      const ArrayBuffer<float> old_second("previous", parts[2], 1, in_place);
      const ArrayBuffer<std::int64_t> old_nearest("previous", parts[3], 1, in_place);
      const ArrayBuffer<std::int64_t> old_runner("previous", parts[4], 1, in_place);
      for (const std::size_t length : {old_first.extent(0), old_second.extent(0),
                                       old_nearest.extent(0), old_runner.extent(0)}) {
        require_length("previous", length, n);
      }
      if (changed >= m) raise_problem("the changed row lies outside the rows");
      const Released unlocked;
      const auto j = static_cast<std::int64_t>(changed);
      if (in_place) {
        update_after_swap(rows.data(), m, n, j, old_first.mutable_data(),
                          old_second.mutable_data(), old_nearest.mutable_data(),
                          old_runner.mutable_data());
      } else {
        first.assign(old_first.data(), old_first.data() + n);
        second.assign(old_second.data(), old_second.data() + n);
        nearest.assign(old_nearest.data(), old_nearest.data() + n);
        runner.assign(old_runner.data(), old_runner.data() + n);
        update_after_swap(rows.data(), m, n, j, first.data(), second.data(), nearest.data(),
                          runner.data());
      }
    } else {
      first.assign(n, kInf);
      second.assign(n, kInf);
      // -1 until a row is seen (every distance is finite, so the first row always is).
      nearest.assign(n, -1);
      runner.assign(n, -1);
      const Released unlocked;
      // Row by row: a strictly smaller value takes the first place, so ties stay with the
      // earlier row, and an equal one still lowers the second.
      for (std::size_t j = 0; j < m; ++j) {
        const float* row = rows.data() + j * n;
        const auto position = static_cast<std::int64_t>(j);
        for (std::size_t p = 0; p < n; ++p) {
          const float v = row[p];
          if (v < first[p]) {
            second[p] = first[p];
            runner[p] = nearest[p];
            first[p] = v;
            nearest[p] = position;
          } else if (v < second[p]) {
            second[p] = v;
            runner[p] = position;
          }
        }
      }
    }
    if (in_place) {
      // The previous state's own four arrays, now updated.
      std::array<PyRef, 4> parts;
      for (std::size_t t = 0; t < 4; ++t) {
        parts[t] = own(Py_NewRef(PyTuple_GetItem(given[1].get(), static_cast<Py_ssize_t>(t + 1))));
      }
      return tuple_of({&parts[0], &parts[1], &parts[2], &parts[3]});
    }
    PyRef a = bytearray_of(first), b = bytearray_of(second), c = bytearray_of(nearest),
          d = bytearray_of(runner);
    return tuple_of({&a, &b, &c, &d});
  });
}

PyObject* point_distances(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<3>(kDistances, args, kwargs);
    const ArrayBuffer<float> items("columns", given[0].get(), 2);
    const Columns columns = columns_of(items);
    const std::vector<std::uint64_t> indices =
        convert_argument("points", given[1].get(), to_counts);
    const std::size_t threads = threads_of(given[2]);
    for (const std::uint64_t q : indices) checked_point(q, columns.n);
    const std::uint64_t n = columns.n;
    std::vector<float> rows(indices.size() * n);
    {
      const Released unlocked;
      over_ranges(n, threads, [&](std::size_t, std::uint64_t begin, std::uint64_t end) {
        for (std::size_t i = 0; i < indices.size(); ++i) {
          for (std::uint64_t start = begin; start < end; start += kTile) {
            const auto width = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, end - start));
            tile_distances(columns, indices[i], start, width, rows.data() + i * n + start);
          }
        }
      });
    }
    return bytearray_of(rows);
  });
}

PyObject* cover_moves(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<8>(kCover, args, kwargs);
    const ArrayBuffer<float> items("columns", given[0].get(), 2);
    const Columns columns = columns_of(items);
    const std::uint64_t n = columns.n;
    const std::uint64_t q = checked_point(convert_argument("q", given[1].get(), to_count), n);
    const ArrayBuffer<float> first("first", given[2].get(), 1);
    const ArrayBuffer<float> second("second", given[3].get(), 1);
    const ArrayBuffer<std::int64_t> nearest("nearest", given[4].get(), 1);
    const std::uint64_t m = convert_argument("m", given[5].get(), to_count);
    const float radius = to_threshold(given[6].get());
    const std::size_t threads = threads_of(given[7]);
    check_nearest(first, second, nearest, n, m);
    std::vector<float> row(n), kept_max, fallback_max;
    std::vector<std::int64_t> kept_at, fallback_at;
    {
      const Released unlocked;
      cover_sums(columns, q, first.data(), second.data(), nearest.data(), m, radius, threads,
                 row, kept_max, fallback_max, kept_at, fallback_at);
    }
    PyRef a = bytearray_of(row), b = bytearray_of(kept_max), c = bytearray_of(fallback_max),
          d = bytearray_of(kept_at), e = bytearray_of(fallback_at);
    return tuple_of({&a, &b, &c, &d, &e});
  });
}

PyObject* swap_in_bound(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<4>(kBound, args, kwargs);
    // The rows of the points s, each a 1-D float32 buffer of n distances.
    std::vector<std::unique_ptr<ArrayBuffer<float>>> rows;
    for_each_item(given[0].get(), [&](PyObject* item) {
      rows.push_back(std::make_unique<ArrayBuffer<float>>("rows", item, 1));
    });
    const ArrayBuffer<float> own_first("first", given[1].get(), 1);
    const float radius = to_threshold(given[2].get());
    const std::size_t threads = threads_of(given[3]);
    require_length("first", own_first.extent(0), rows.size());
    const std::uint64_t n = rows.empty() ? 0 : rows[0]->extent(0);
    for (const auto& row : rows) require_length("a row", row->extent(0), n);
    std::vector<float> bound(n, -kInf);
    std::vector<std::uint8_t> near_tied(n, 0);
    {
      const Released unlocked;
      over_ranges(n, threads, [&](std::size_t, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t start = begin; start < end; start += kTile) {
          const auto width = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, end - start));
          float* b = bound.data() + start;
          std::uint8_t* tied = near_tied.data() + start;
          for (std::size_t s = 0; s < rows.size(); ++s) {
            const float* d = rows[s]->data() + start;
            const float own = own_first.data()[s];
            for (std::size_t i = 0; i < width; ++i) b[i] = std::max(b[i], std::min(d[i], own));
            if (own >= radius) {
              for (std::size_t i = 0; i < width; ++i) tied[i] |= d[i] < radius;
            }
          }
        }
      });
    }
    PyRef a = bytearray_of(bound), b = bytearray_of(near_tied);
    return tuple_of({&a, &b});
  });
}

}  // namespace lomvar::ml
