/*
 * Searches a given sequence of center pairs for the first swap that improves on the caller's
 * radius and count. All arguments are converted and checked first, because the search then indexes
 * the raw buffers without bounds checks. The search runs in a scope that holds the lock release
 * and makes no Python calls; its outcome is kept in a plain struct outside that scope, from which
 * the Python tuple is built afterwards. For each pair it derives the distances left by the
 * removal, then tries first swap-ins, and for each of these a short list of second ones.
 */
#include "lomvar_ml_native/pair_kernels.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/search_common.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;
using namespace search_common;

// The order here fixes the indices given[0] to given[15] used in pair_swaps, so the two must
// change together.
constexpr auto kPairParams = std::array{
    Param{"columns", ParamKind::required}, Param{"pairs", ParamKind::required},
    Param{"centers", ParamKind::required}, Param{"colors", ParamKind::required},
    Param{"counts", ParamKind::required},  Param{"lower", ParamKind::required},
    Param{"upper", ParamKind::required},   Param{"first", ParamKind::required},
    Param{"second", ParamKind::required},  Param{"third", ParamKind::required},
    Param{"nearest", ParamKind::required}, Param{"runner", ParamKind::required},
    Param{"radius", ParamKind::required},  Param{"at", ParamKind::required},
    Param{"budget", ParamKind::required},  Param{"choices", ParamKind::required},
};
constexpr Signature kPairs{"pair_swaps()", kPairParams};

// The first index of the largest value (values are never NaN).
std::uint64_t first_largest(const std::vector<float>& values) {
  // max_element returns the first of equal maxima, which gives the tie rule: for 3, 7, 7 the
  // result is 1.
  return static_cast<std::uint64_t>(std::max_element(values.begin(), values.end()) -
                                    values.begin());
}

// The first `count` of the points by (distance, index).
void nearest_first(std::vector<std::pair<float, std::uint64_t>>& points, std::size_t count) {
  // Clamping keeps the end iterator in range when fewer than count points exist; all of them are
  // then kept, sorted.
  const auto end = points.begin() + static_cast<std::ptrdiff_t>(std::min(count, points.size()));
  std::partial_sort(points.begin(), end, points.end());
  points.erase(end, points.end());
}

// The positions, points and cover stay zero unless found becomes 1. A nonzero found also serves as
// the signal that ends the search loops.
struct Found {
  std::int64_t spent = 0;
  int found = 0;
  std::uint64_t j1 = 0, j2 = 0, q1 = 0, q2 = 0;
  float cover = 0.0f;
  std::int64_t cover_at = 0;
};

}  // namespace

PyObject* pair_swaps(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<16>(kPairs, args, kwargs);
    const ArrayBuffer<float> items("columns", given[0].get(), 2);
    const Columns columns = columns_of(items);
    const std::uint64_t n = columns.n;
    const std::vector<std::uint64_t> pairs =
        convert_argument("pairs", given[1].get(), to_counts);
    const std::vector<std::uint64_t> centers =
        convert_argument("centers", given[2].get(), to_counts);
    const ArrayBuffer<std::int64_t> colors("colors", given[3].get(), 1);
    const ArrayBuffer<std::int64_t> counts("counts", given[4].get(), 1);
    const ArrayBuffer<std::int64_t> lower("lower", given[5].get(), 1);
    const ArrayBuffer<std::int64_t> upper("upper", given[6].get(), 1);
    const ArrayBuffer<float> first("first", given[7].get(), 1);
    const ArrayBuffer<float> second("second", given[8].get(), 1);
    const ArrayBuffer<float> third("third", given[9].get(), 1);
    const ArrayBuffer<std::int64_t> nearest("nearest", given[10].get(), 1);
    const ArrayBuffer<std::int64_t> runner("runner", given[11].get(), 1);
    const float radius = to_threshold(given[12].get());
    const auto at = static_cast<std::int64_t>(convert_argument("at", given[13].get(), to_count));
    const auto budget =
        static_cast<std::int64_t>(convert_argument("budget", given[14].get(), to_count));
    const auto choices =
        static_cast<std::size_t>(convert_argument("choices", given[15].get(), to_count));
    const std::size_t m = centers.size();
    const std::size_t kinds = counts.extent(0);
    // The search reads positions two at a time, so an odd length would leave one without a
    // partner.
    if (pairs.size() % 2 != 0) raise_problem("pairs holds an odd number of positions");
    for (const std::uint64_t j : pairs) {
      if (j >= m) raise_problem("a pair holds a position outside 0..m-1");
    }
    // This also settles n = 0: any center is refused here, and without centers any pair was
    // refused above, so the search never looks for a largest value among no points.
    for (const std::uint64_t c : centers) checked_point(c, n);
    require_length("colors", colors.extent(0), n);
    require_length("third", third.extent(0), n);
    require_length("runner", runner.extent(0), n);
    check_nearest(first, second, nearest, n, m);
    if (lower.extent(0) != kinds || upper.extent(0) != kinds) {
      raise_problem("counts, lower and upper differ in length");
    }
    // Colors index the per-color vectors directly, hence the range check on each point. A runner
    // of -1 is allowed and matches no removed position, since those are never negative.
    for (std::uint64_t p = 0; p < n; ++p) {
      if (colors.data()[p] < 0 || static_cast<std::size_t>(colors.data()[p]) >= kinds) {
        raise_problem("a point's color lies outside the counts");
      }
      if (runner.data()[p] < -1 || runner.data()[p] >= static_cast<std::int64_t>(m)) {
        raise_problem("runner holds a position outside -1..m-1 at point " + std::to_string(p));
      }
    }
    // Declared outside the inner block so that it outlives the lock release and can be read when
    // the tuple is built.
    Found result;
    {
      const Released unlocked;
      const std::int64_t* color = colors.data();
      std::vector<char> is_center(n, 0);
      for (const std::uint64_t c : centers) is_center[c] = 1;
      // These work buffers are allocated once and overwritten for every pair or candidate.
      std::vector<float> base(n), du(n), dq1(n), t(n), d2(n);
      std::vector<float> rows2;
      std::vector<std::int64_t> left(kinds), room(kinds);
      std::vector<std::pair<float, std::uint64_t>> ball, second_ins;
      for (std::size_t k = 0; k + 1 < pairs.size() && result.found == 0; k += 2) {
        const auto j1 = static_cast<std::int64_t>(pairs[k]);
        const auto j2 = static_cast<std::int64_t>(pairs[k + 1]);
        // The color counts without the two removed centers; if both have the same color, that
        // count drops by two.
        for (std::size_t c = 0; c < kinds; ++c) left[c] = counts.data()[c];
        --left[static_cast<std::size_t>(color[centers[pairs[k]]])];
        --left[static_cast<std::size_t>(color[centers[pairs[k + 1]]])];
        for (std::uint64_t p = 0; p < n; ++p) {
          // With distances 1, 2 and 5 to the three nearest centers, a point keeps 1 if its nearest
          // center stays, falls back to 2 if only that one goes, and to 5 if the runner goes too.
          // A removed runner alone changes nothing.
          const bool gone = nearest.data()[p] == j1 || nearest.data()[p] == j2;
          const bool both = runner.data()[p] == j1 || runner.data()[p] == j2;
          base[p] = !gone ? first.data()[p] : both ? third.data()[p] : second.data()[p];
        }
        row_distances(columns, first_largest(base), du.data());
        ball.clear();
        for (std::uint64_t p = 0; p < n; ++p) {
          // is_center still marks the two centers being removed, so neither can come straight back
          // as a swap-in.
          if (du[p] < radius && is_center[p] == 0) ball.emplace_back(du[p], p);
        }
        nearest_first(ball, choices);
        for (const auto& [unused, q1] : ball) {
          const auto c1 = static_cast<std::size_t>(color[q1]);
          // Restarts from the counts after removal, so the previous candidate's color does not
          // carry over.
          room = left;
          ++room[c1];
          // The second swap-in's color must bring every count into its interval.
          bool fits = true;
          int short_colors = 0;
          std::int64_t need = -1;
          for (std::size_t c = 0; c < kinds && fits; ++c) {
            // One more center can raise one color by one, so at most one color may be short, and
            // by exactly one. With lower 2, 1 and room 1, 1, color 0 is needed; with lower 2, 2
            // both are short and q1 is skipped.
            const std::int64_t short_by = lower.data()[c] - room[c];
            if (room[c] > upper.data()[c] || short_by > 1) fits = false;
            if (short_by > 0) {
              if (++short_colors > 1) fits = false;
              if (need < 0) need = static_cast<std::int64_t>(c);
            }
          }
          if (!fits) continue;
          row_distances(columns, q1, dq1.data());
          for (std::uint64_t p = 0; p < n; ++p) t[p] = std::min(base[p], dq1[p]);
          const std::uint64_t u2 = first_largest(t);
          row_distances(columns, u2, d2.data());
          // u2 has the largest remaining distance, so if it lies below the radius every point
          // does. Any second swap-in then gives a cover below the radius, and the first one judged
          // is accepted.
          const bool everyone = t[u2] < radius;
          second_ins.clear();
          for (std::uint64_t p = 0; p < n; ++p) {
            // q1 is not marked in is_center, so it has to be excluded separately.
            if (!(d2[p] < radius || everyone) || is_center[p] != 0 || p == q1) continue;
            const auto c = static_cast<std::size_t>(color[p]);
            // If a color is short, only that color qualifies; otherwise any color whose count is
            // still below its upper bound does.
            if (need >= 0 ? color[p] != need : room[c] >= upper.data()[c]) continue;
            second_ins.emplace_back(d2[p], p);
          }
          nearest_first(second_ins, choices);
          if (second_ins.empty()) continue;
          // Checked only once there is something to evaluate, so 2 means that work was left over.
          // A search that uses exactly its budget and then finds no further candidates still
          // reports 0.
          if (result.spent >= budget) {
            result.found = 2;
            break;
          }
          // Counts one evaluation for the whole list of second swap-ins, however many of them are
          // tried.
          ++result.spent;
          for (const auto& [unused2, q2] : second_ins) {
            // Reusing d2 is possible because second_ins already holds its own copy of the
            // distances from u2.
            row_distances(columns, q2, d2.data());
            float cover = -std::numeric_limits<float>::infinity();
            for (std::uint64_t p = 0; p < n; ++p) {
              // d2 now holds each point's distance to its nearest center after the full swap, and
              // cover their maximum.
              d2[p] = std::min(d2[p], t[p]);
              cover = std::max(cover, d2[p]);
            }
            if (cover > radius) continue;
            std::int64_t cover_at = 0;
            // No value exceeds cover, so this counts the points exactly at it.
            for (std::uint64_t p = 0; p < n; ++p) cover_at += d2[p] >= cover ? 1 : 0;
            // With radius 2.0 and at 5, a cover of 2.0 reached by 3 points is accepted, one
            // reached by 5 is not, and a cover of 1.9 is accepted whatever its count.
            if (cover < radius || (cover == radius && cover_at < at)) {
              result.found = 1;
              result.j1 = pairs[k], result.j2 = pairs[k + 1], result.q1 = q1, result.q2 = q2;
              result.cover = cover, result.cover_at = cover_at;
              break;
            }
          }
          // Leaves the loop over q1 for a found move; the loop over pairs then ends through its
          // own condition.
          if (result.found != 0) break;
        }
      }
    }
    // The casts match the format letters one by one, since variadic arguments are not converted to
    // the types the format expects. Widening cover from float to double is exact.
    return own(Py_BuildValue("(LiKKKKdL)", static_cast<long long>(result.spent), result.found,
                                  static_cast<unsigned long long>(result.j1),
                                  static_cast<unsigned long long>(result.j2),
                                  static_cast<unsigned long long>(result.q1),
                                  static_cast<unsigned long long>(result.q2),
                                  static_cast<double>(result.cover),
                                  static_cast<long long>(result.cover_at)));
  });
}

}  // namespace lomvar::ml
