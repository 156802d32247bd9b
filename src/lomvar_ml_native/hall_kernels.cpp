#include "lomvar_ml_native/hall_kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/search_common.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;
using namespace search_common;

constexpr auto kHallParams = std::array{Param{"rows", ParamKind::required},
                                        Param{"privacy_bound", ParamKind::required},
                                        Param{"q_row", ParamKind::optional}};
constexpr Signature kHall{"hall_radii()", kHallParams};

constexpr auto kMovesParams = std::array{
    Param{"columns", ParamKind::required}, Param{"candidates", ParamKind::required},
    Param{"rows", ParamKind::required},    Param{"first", ParamKind::required},
    Param{"second", ParamKind::required},  Param{"nearest", ParamKind::required},
    Param{"privacy_bound", ParamKind::required}, Param{"limit", ParamKind::required},
    Param{"thread_count", ParamKind::keyword_only},
};
constexpr Signature kMoves{"hall_moves()", kMovesParams};

// Lists of more centers than this are refused: the work doubles with every center.
constexpr std::size_t kMostCenters = 16;

constexpr float kInf = std::numeric_limits<float>::infinity();

// The rank-th smallest (1-based) of values, +inf when there are fewer; values is scratch.
float select(std::vector<float>& values, std::uint64_t rank) {
  if (rank > values.size()) return kInf;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

void check_center_count(std::size_t m) {
  if (m > kMostCenters) {
    raise_problem("the Hall kernels take at most " + std::to_string(kMostCenters) +
                  " rows, got " + std::to_string(m));
  }
}

// One candidate of hall_moves: out[j] (j < m) and out[m] as documented; `lows` holds the
// 2^m rows min over c in S of rows[c] (row 0 all +inf), `g` the Hall values of the subsets
// of the centers alone, `scratch` and `row` n values each.
void judge_candidate(const Columns& columns, std::uint64_t q, const float* first,
                     const float* second, const std::int64_t* nearest, std::size_t m,
                     std::uint64_t L, float limit, const std::vector<float>& lows,
                     const std::vector<float>& g, std::vector<float>& scratch,
                     std::vector<float>& row, float* out) {
  const std::uint64_t n = columns.n;
  // Coverage: the kept and fallback maxima per position give every swap's and the add's.
  std::vector<float> kept(m, -kInf), fallback(m, -kInf);
  std::vector<std::int64_t> unused(2 * m, 0);
  cover_pass(columns, q, first, second, nearest, limit, 0, n, row.data(), kept.data(),
             fallback.data(), unused.data(), unused.data() + m);
  float all_kept = -kInf;
  for (std::size_t j = 0; j < m; ++j) all_kept = std::max(all_kept, kept[j]);
  for (std::size_t j = 0; j < m; ++j) {
    float others = -kInf;
    for (std::size_t i = 0; i < m; ++i) {
      if (i != j) others = std::max(others, kept[i]);
    }
    out[j] = std::max(others, fallback[j]);
  }
  out[m] = all_kept;
  // Hall: subsets S of the centers give g(S) to the moves that keep all of S and g(S + q)
  // to the moves that keep all of S and bring q in (every move here). A value is selected
  // only where it raises a move not yet above the limit: with t the least value of those
  // moves that keep S, at least rank values within t mean g(S + q) <= t changes none.
  const std::size_t subsets = std::size_t{1} << m;
  for (std::size_t s = 0; s < subsets; ++s) {
    float t = kInf;
    for (std::size_t j = 0; j <= m; ++j) {
      if ((j == m || (s >> j & 1U) == 0) && !(out[j] > limit)) t = std::min(t, out[j]);
    }
    if (t == kInf) continue;  // every move that keeps S is above the limit
    const float* low = lows.data() + s * n;
    const std::uint64_t rank = L * static_cast<std::uint64_t>(__builtin_popcountll(s) + 1);
    // g(S + q) matters only above both t and g(S).
    const float u = std::max(t, g[s]);
    std::uint64_t within = 0, within_limit = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
      const float v = std::min(low[p], row[p]);
      scratch[p] = v;
      within += v <= u ? 1 : 0;
      within_limit += v <= limit ? 1 : 0;
    }
    // At most u changes no move (those that keep S are at least t or above the limit);
    // above u: exact when within the limit, otherwise the next float above the limit,
    // which is all the moves it reaches need to know.
    const float with_q = within >= rank          ? -kInf
                         : rank > n              ? kInf
                         : within_limit < rank   ? std::nextafter(limit, kInf)
                                                 : select(scratch, rank);
    const float value = std::max(g[s], with_q);
    for (std::size_t j = 0; j < m; ++j) {
      if ((s >> j & 1U) == 0) out[j] = std::max(out[j], value);
    }
    out[m] = std::max(out[m], value);
  }
}

// lows and g of judge_candidate for the (m, n) rows.
void subset_minima(const float* rows, std::size_t m, std::uint64_t n, std::uint64_t L,
                   std::vector<float>& lows, std::vector<float>& g) {
  const std::size_t subsets = std::size_t{1} << m;
  lows.assign(subsets * n, kInf);
  g.assign(subsets, -kInf);
  std::vector<float> scratch;
  for (std::size_t s = 1; s < subsets; ++s) {
    float* low = lows.data() + s * n;
    const std::size_t bit = static_cast<std::size_t>(__builtin_ctzll(s));
    const float* rest = lows.data() + (s & (s - 1)) * n;
    const float* row = rows + bit * n;
    for (std::uint64_t p = 0; p < n; ++p) low[p] = std::min(rest[p], row[p]);
    scratch.assign(low, low + n);
    g[s] = select(scratch, L * static_cast<std::uint64_t>(__builtin_popcountll(s)));
  }
}

}  // namespace

PyObject* hall_radii(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<3>(kHall, args, kwargs);
    const ArrayBuffer<float> rows("rows", given[0].get(), 2);
    const std::uint64_t L = convert_argument("privacy_bound", given[1].get(), to_count);
    const std::size_t m = rows.extent(0);
    const std::size_t n = rows.extent(1);
    check_center_count(m);
    const bool with_q = given[2] && given[2].get() != Py_None;
    std::vector<float> q_values;
    if (with_q) {
      const ArrayBuffer<float> q_row("q_row", given[2].get(), 1);
      if (q_row.extent(0) != n) {
        raise_problem("q_row has " + std::to_string(q_row.extent(0)) + " values, the rows " +
                      std::to_string(n));
      }
      q_values.assign(q_row.data(), q_row.data() + n);
    }
    const std::size_t subsets = std::size_t{1} << m;
    std::vector<float> result(with_q ? m + 1 : m, -kInf);
    {
      const Released unlocked;
      // lows[S] = min over c in S of rows[c], g[S] its Hall value and, with q,
      // gq[S] = g(S plus q) (gq[0] = q's own L-th distance).
      std::vector<float> lows, g, gq(subsets, -kInf), scratch(n);
      subset_minima(rows.data(), m, n, L, lows, g);
      for (std::size_t s = 0; s < subsets && with_q; ++s) {
        const float* low = lows.data() + s * n;
        for (std::size_t p = 0; p < n; ++p) scratch[p] = std::min(low[p], q_values[p]);
        gq[s] = select(scratch, L * static_cast<std::uint64_t>(__builtin_popcountll(s) + 1));
      }
      for (std::size_t s = 0; s < subsets; ++s) {
        const float value = with_q ? std::max(g[s], gq[s]) : g[s];
        for (std::size_t j = 0; j < m; ++j) {
          if ((s >> j & 1U) == 0) result[j] = std::max(result[j], value);
        }
        if (with_q) result[m] = std::max(result[m], value);
      }
    }
    return bytearray_of(result);
  });
}

PyObject* hall_moves(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<9>(kMoves, args, kwargs);
    const ArrayBuffer<float> items("columns", given[0].get(), 2);
    const Columns columns = columns_of(items);
    const std::uint64_t n = columns.n;
    std::vector<std::uint64_t> candidates =
        convert_argument("candidates", given[1].get(), to_counts);
    for (const std::uint64_t q : candidates) checked_point(q, n);
    const ArrayBuffer<float> rows("rows", given[2].get(), 2);
    const ArrayBuffer<float> first("first", given[3].get(), 1);
    const ArrayBuffer<float> second("second", given[4].get(), 1);
    const ArrayBuffer<std::int64_t> nearest("nearest", given[5].get(), 1);
    const std::uint64_t L = convert_argument("privacy_bound", given[6].get(), to_count);
    const float limit = to_threshold(given[7].get());
    const std::size_t threads = threads_of(given[8]);
    const std::size_t m = rows.extent(0);
    check_center_count(m);
    if (m == 0) raise_problem("hall_moves() needs at least one center row");
    require_length("rows", rows.extent(1), n);
    check_nearest(first, second, nearest, n, m);
    std::vector<float> result(candidates.size() * (m + 1), -kInf);
    {
      const Released unlocked;
      std::vector<float> lows, g;
      subset_minima(rows.data(), m, n, L, lows, g);
      const std::size_t workers = std::max<std::size_t>(1, std::min(threads, candidates.size()));
      std::vector<std::vector<float>> scratch(workers, std::vector<float>(n)),
          row(workers, std::vector<float>(n));
      // Worker w takes the candidates w, w + workers, ...: each value is one candidate's.
      const auto work = [&](std::size_t w) {
        for (std::size_t i = w; i < candidates.size(); i += workers) {
          judge_candidate(columns, candidates[i], first.data(), second.data(),
                          nearest.data(), m, L, limit, lows, g, scratch[w], row[w],
                          result.data() + i * (m + 1));
        }
      };
      if (workers == 1) {
        work(0);
      } else {
        run_indexed(workers, workers, work);
      }
    }
    return bytearray_of(result);
  });
}

}  // namespace lomvar::ml
