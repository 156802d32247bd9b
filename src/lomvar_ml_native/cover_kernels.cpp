/*
 * Tries candidate points in order as an addition to, or a replacement in, a list of m centers, and
 * stops at the first whose best allowed move beats the key (radius, at). Arguments are read and
 * checked first, while Python objects may still be used; the loop then runs without the
 * interpreter lock on plain buffers and vectors. One pass per candidate leaves maxima and counts
 * per center position, from which the radius of every move follows without looking at the points
 * again. Points are scanned a second time only to count those at a radius that has dropped.
 */
#include "lomvar_ml_native/cover_kernels.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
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

// The order fixes the indices used on `given` below (thread_count is given[9], row is given[10]),
// and the length must equal the 11 passed to parse_arguments.
constexpr auto kSearchParams = std::array{
    Param{"columns", ParamKind::required}, Param{"candidates", ParamKind::required},
    Param{"allowed", ParamKind::required}, Param{"first", ParamKind::required},
    Param{"second", ParamKind::required},  Param{"nearest", ParamKind::required},
    Param{"radius", ParamKind::required},  Param{"at", ParamKind::required},
    Param{"budget", ParamKind::required},  Param{"thread_count", ParamKind::keyword_only},
    Param{"row", ParamKind::keyword_only},
};
constexpr Signature kSearch{"cover_search()", kSearchParams};

// Moves toward a radius below the search's whose points at it are counted.
constexpr std::size_t kCounted = 4;

// The defaults reach the caller when no move is taken, so a position of 0 means something only
// together with found = 1.
struct Best {
  std::int64_t position = 0;  // -1 for the add
  float radius = 0.0f;
  std::int64_t count = 0;
  bool found = false;
};

}  // namespace

PyObject* cover_search(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<11>(kSearch, args, kwargs);
    const ArrayBuffer<float> items("columns", given[0].get(), 2);
    const Columns columns = columns_of(items);
    const std::uint64_t n = columns.n;
    const std::vector<std::uint64_t> candidates =
        convert_argument("candidates", given[1].get(), to_counts);
    for (const std::uint64_t q : candidates) checked_point(q, n);
    const ArrayBuffer<std::int64_t> allowed("allowed", given[2].get(), 1);
    const ArrayBuffer<float> first("first", given[3].get(), 1);
    const ArrayBuffer<float> second("second", given[4].get(), 1);
    const ArrayBuffer<std::int64_t> nearest("nearest", given[5].get(), 1);
    const float radius = to_threshold(given[6].get());
    const auto at = static_cast<std::int64_t>(convert_argument("at", given[7].get(), to_count));
    const auto budget =
        static_cast<std::int64_t>(convert_argument("budget", given[8].get(), to_count));
    const std::size_t threads = threads_of(given[9]);
    // Where given, the taken candidate's distances are written into row (n float32).
    std::unique_ptr<ArrayBuffer<float>> taken;
    if (given[10] && given[10].get() != Py_None) {
      taken = std::make_unique<ArrayBuffer<float>>("row", given[10].get(), 1, true);
      require_length("row", taken->extent(0), n);
    }
    // Returning here also keeps the remainder and the division by candidates.size() below from
    // dividing by zero.
    if (candidates.empty()) return own(Py_BuildValue("(LiLLdL)", 0LL, 0, 0LL, 0LL, 0.0, 0LL));
    // At least two values per candidate means m >= 1, which the reads of kept_max[top] need. With
    // 3 candidates, 12 values give m = 3, while 3 values would give m = 0 and are refused.
    if (allowed.extent(0) % candidates.size() != 0 || allowed.extent(0) < 2 * candidates.size()) {
      raise_problem("allowed does not hold m + 1 values for every candidate");
    }
    const std::size_t m = allowed.extent(0) / candidates.size() - 1;
    check_nearest(first, second, nearest, n, m);
    std::int64_t spent = 0;
    int found = 0;
    std::size_t index = 0;
    Best best;
    {
      const Released unlocked;
      std::vector<float> row, kept_max, fallback_max, others(m);
      std::vector<std::int64_t> kept_at, fallback_at;
      std::vector<std::int64_t> at_low;
      for (index = 0; index < candidates.size(); ++index) {
        // Tested before each evaluation: a budget of 0 ends with found = 2 and nothing spent,
        // while a budget equal to the number of candidates lets all be judged and leaves found at
        // 0.
        if (spent >= budget) {
          found = 2;
          break;
        }
        ++spent;
        cover_sums(columns, candidates[index], first.data(), second.data(), nearest.data(), m,
                   radius, threads, row, kept_max, fallback_max, kept_at, fallback_at);
        const std::int64_t* allow = allowed.data() + index * (m + 1);
        // The two largest kept maxima give every swap's largest kept value of the others.
        std::size_t top = 0;
        for (std::size_t j = 1; j < m; ++j) {
          if (kept_max[j] > kept_max[top]) top = j;
        }
        float runner_up = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < m; ++j) {
          if (j != top) runner_up = std::max(runner_up, kept_max[j]);
        }
        // With kept_max {5, 9, 4} and fallback_max {7, 6, 8}, top is 1 and runner_up 5: the add
        // gives 9, the swaps give max(9, 7) = 9, max(5, 6) = 6 and max(9, 8) = 9. For m = 1
        // runner_up stays -inf, so the swap's value is its fallback alone.
        const auto value = [&](std::int64_t j) {
          if (j < 0) return kept_max[top];
          const auto i = static_cast<std::size_t>(j);
          return std::max(i == top ? runner_up : kept_max[top], fallback_max[i]);
        };
        float low = std::numeric_limits<float>::infinity();
        bool any = false;
        for (std::int64_t j = -1; j < static_cast<std::int64_t>(m); ++j) {
          if (allow[j + 1] != 0) {
            low = any ? std::min(low, value(j)) : value(j);
            any = true;
          }
        }
        // At an equal radius some point attains the maximum, so the count is at least 1 and cannot
        // go below an `at` of 1 or less.
        if (!any || low > radius || (low == radius && at <= 1)) continue;
        at_low.clear();
        for (std::int64_t j = -1; j < static_cast<std::int64_t>(m); ++j) {
          if (allow[j + 1] != 0 && value(j) == low) at_low.push_back(j);
        }
        std::vector<std::int64_t> counted;
        // kept_at and fallback_at count against `radius`, not `low`, so a smaller radius needs its
        // own count over the points.
        if (low < radius) {
          if (at_low.size() > kCounted) at_low.resize(kCounted);
          counted.assign(at_low.size(), 0);
          for (std::uint64_t p = 0; p < n; ++p) {
            const float kept = std::min(row[p], first.data()[p]);
            const float fallback = std::min(row[p], second.data()[p]);
            for (std::size_t i = 0; i < at_low.size(); ++i) {
              const float v = at_low[i] == nearest.data()[p] ? fallback : kept;
              counted[i] += v >= low ? 1 : 0;
            }
          }
        } else {
          // With kept_at {2, 3, 1} and fallback_at {0, 4, 2} the add has 6 points at the radius,
          // and the swap at 1 has 6 - 3 + 4 = 7.
          std::int64_t tied_total = 0;
          for (std::size_t j = 0; j < m; ++j) tied_total += kept_at[j];
          for (const std::int64_t j : at_low) {
            const auto i = static_cast<std::size_t>(j);
            counted.push_back(j < 0 ? tied_total : tied_total - kept_at[i] + fallback_at[i]);
          }
        }
        // min_element returns the first of equal counts and at_low is ascending, so ties go to the
        // add, then to the lowest position.
        const auto smallest = std::min_element(counted.begin(), counted.end());
        if (low == radius && !(*smallest < at)) continue;
        best.position = at_low[static_cast<std::size_t>(smallest - counted.begin())];
        best.radius = low;
        best.count = *smallest;
        found = 1;
        if (taken) std::copy(row.begin(), row.end(), taken->mutable_data());
        break;
      }
    }
    // After a full loop or a spent budget, index is not that of an accepted candidate, so 0 is
    // reported instead. The casts matter because Py_BuildValue is variadic and reads a long long
    // for each L.
    return own(Py_BuildValue("(LiLLdL)", static_cast<long long>(spent), found,
                             static_cast<long long>(found == 1 ? index : 0),
                             static_cast<long long>(best.position),
                             static_cast<double>(best.radius), static_cast<long long>(best.count)));
  });
}

}  // namespace lomvar::ml
