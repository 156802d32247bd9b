/*
 * Runs phases 3 and 4 for every prefix of an ordered list of k centers, starting from flat Python
 * buffers. The intervals become a clustering problem, the edges become neighborhoods over compact
 * point ranks, and the centers become a small space with one clustering per prefix. Phase 3 then
 * yields an opening list per clustering, which the center shifting of phase 4 consumes along with
 * the sorted neighborhoods. Chosen ranks are mapped back to the caller's point indices at the end.
 * Buffers are read and checked before the interpreter lock is released, and result objects are
 * built after it is held again.
 */
#include "lomvar_ml_native/client_phases.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "clustering/clustering.hpp"
#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/python_run.hpp"
#include "phase3/algebraic_pushing.hpp"
#include "phase4/neighborhood.hpp"
#include "phase4/shift_centers.hpp"
#include "problem/problem.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "space/space.hpp"
#include "utilities/system.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::ml {
namespace {

using namespace block_common;

// `client_phases` reads its arguments by their position in this table, so reordering entries means
// changing the indices there as well.
constexpr auto kPhaseParams = std::array{
    Param{"centers", ParamKind::required},     Param{"loads", ParamKind::required},
    Param{"privacy_bound", ParamKind::required}, Param{"intervals", ParamKind::required},
    Param{"hood_counts", ParamKind::required}, Param{"hood_points", ParamKind::required},
    Param{"hood_colors", ParamKind::required}, Param{"hood_dists", ParamKind::required},
    Param{"thread_count", ParamKind::keyword_only},
};
constexpr Signature kPhases{"client_phases()", kPhaseParams};

using Int64Buffer = ArrayBuffer<std::int64_t>;

// The value at position i of an int64 buffer that must not be negative.
std::uint64_t count_at(const Int64Buffer& buffer, std::size_t i, std::string_view what) {
  // The sign is tested before the cast, since -1 would otherwise turn into 2^64 - 1 and pass as a
  // huge count.
  const std::int64_t value = buffer.data()[i];
  if (value < 0) raise_problem("client_phases: " + std::string(what) + " must not be negative");
  return static_cast<std::uint64_t>(value);
}

// Builds the problem from pairs laid out flat, with the bounds of color c at positions 2c and 2c +
// 1. `lower_sum` is reset here and returns the total of the lower bounds, which the phase 4 calls
// need.
ClusteringProblem problem_of(std::uint64_t k, std::uint64_t L, const Int64Buffer& intervals,
                             std::uint64_t& lower_sum) {
  const std::size_t values = intervals.extent(0);
  if (values % 2 != 0) raise_problem("client_phases: intervals must hold (lower, upper) pairs");
  ClusteringProblem problem{k, L, {}};
  lower_sum = 0;
  for (std::size_t c = 0; c < values / 2; ++c) {
    const RepInterval interval{count_at(intervals, 2 * c, "a bound"),
                               count_at(intervals, 2 * c + 1, "a bound")};
    // Comparing with the remainder k - lower_sum avoids overflow in the sum, and the remainder
    // cannot wrap because each accepted lower bound fits in it. With k = 5 and lower bounds 2, 2,
    // 2 the third is refused, as 2 > 5 - 4. An upper bound may exceed k.
    if (interval.lower > interval.upper || interval.lower > k - lower_sum) {
      raise_problem("client_phases: the intervals do not fit k = " + std::to_string(k));
    }
    lower_sum += interval.lower;
    problem.rep_intervals.push_back(interval);
  }
  return problem;
}

// The neighborhoods with point indices replaced by their rank among the distinct ones
// (`distinct` receives those indices ascending): the same edge order in 32 bits.
Neighborhoods neighborhoods_of(std::size_t k, const Int64Buffer& counts, const Int64Buffer& points,
                               const Int64Buffer& colors, const FloatBuffer& dists,
                               std::vector<std::uint64_t>& distinct) {
  if (counts.extent(0) != k) raise_problem("client_phases: hood_counts must hold k counts");
  std::size_t total = 0;
  for (std::size_t i = 0; i < k; ++i) total += count_at(counts, i, "an edge count");
  if (points.extent(0) != total || colors.extent(0) != total || dists.extent(0) != total) {
    raise_problem("client_phases: the edge buffers must hold sum(hood_counts) entries each");
  }
  distinct.resize(total);
  // The sign check on point indices happens here, for all edges, which is why the lookup further
  // down can cast them directly.
  for (std::size_t e = 0; e < total; ++e) distinct[e] = count_at(points, e, "a point index");
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Ranks are stored in 32 bits, so the number of distinct points has to stay within that range;
  // the original indices may be larger.
  if (distinct.size() >= std::numeric_limits<std::uint32_t>::max()) {
    raise_problem("client_phases: too many distinct neighborhood points");
  }
  Neighborhoods hoods(k);
  // `e` runs on across the centers because the edge buffers hold the edges of center 0, then those
  // of center 1, and so on.
  std::size_t e = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint64_t edges = count_at(counts, i, "an edge count");
    hoods[i].reserve(edges);
    for (std::uint64_t t = 0; t < edges; ++t, ++e) {
      const std::uint64_t color = count_at(colors, e, "a color");
      if (color > std::numeric_limits<std::uint32_t>::max()) {
        raise_problem("client_phases: a color label above 2^32 - 1");
      }
      // The search always finds its value, since `distinct` was filled from these same points.
      // Edges with points 70, 12, 70 give distinct = {12, 70} and ranks 1, 0, 1.
      const auto rank = std::lower_bound(distinct.begin(), distinct.end(),
                                         static_cast<std::uint64_t>(points.data()[e])) -
                        distinct.begin();
      hoods[i].push_back({dists.data()[e], static_cast<std::uint32_t>(i),
                          static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(color)});
    }
  }
  return hoods;
}

PyRef int64_bytes(const std::vector<std::uint64_t>& values) {
  return bytearray_of(std::vector<std::int64_t>(values.begin(), values.end()));
}

}  // namespace

// Returns a pair: a list of k entries and an int64 bytearray of k flow problem counts. Entry j
// belongs to the clustering by centers 0 to j and is either None or (points, opened_for,
// forrest_radius, assignment_radius), the first two being int64 bytearrays of equal length.
PyObject* client_phases(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<9>(kPhases, args, kwargs);
    const FloatBuffer centers("centers", given[0].get(), 2);
    const Int64Buffer loads("loads", given[1].get(), 1);
    const std::uint64_t L = convert_argument("privacy_bound", given[2].get(), to_count);
    const Int64Buffer interval_values("intervals", given[3].get(), 1);
    const Int64Buffer hood_counts("hood_counts", given[4].get(), 1);
    const Int64Buffer hood_points("hood_points", given[5].get(), 1);
    const Int64Buffer hood_colors("hood_colors", given[6].get(), 1);
    const FloatBuffer hood_dists("hood_dists", given[7].get(), 1);
    const std::uint64_t threads_given = convert_or("thread_count", given[8], std::uint64_t{0}, to_count);
    const std::size_t threads = threads_given == 0 ? available_cpus() : static_cast<std::size_t>(threads_given);

    const std::size_t k = centers.extent(0);
    const std::size_t d = centers.extent(1);
    // Besides being meaningless, k = 0 would make the k - 1 used below wrap around.
    if (k == 0) raise_problem("client_phases: at least one center is needed");
    // Clustering j has j + 1 loads, so the prefixes together take 1 + 2 + ... + k values, for
    // example 6 for k = 3.
    if (loads.extent(0) != k * (k + 1) / 2) {
      raise_problem("client_phases: loads must hold k(k+1)/2 values");
    }
    std::uint64_t lower_sum = 0;
    const ClusteringProblem problem = problem_of(k, L, interval_values, lower_sum);
    std::vector<std::uint64_t> distinct;
    const Neighborhoods hoods =
        neighborhoods_of(k, hood_counts, hood_points, hood_colors, hood_dists, distinct);

    // The centers as a space of their own (point i = position i) and the prefix
    // clusterings over it: only centers and sizes are read by phase 3.
    PointRows rows;
    rows.values.assign(centers.data(), centers.data() + k * d);
    rows.count = k;
    rows.dim = d;
    const SpaceND space = SpaceND::by_ndpoints(std::move(rows), std::vector<std::uint64_t>(k, 0));
    std::vector<Clustering> clusterings(k);
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t v = 0; v <= j; ++v) {
        clusterings[j].centers.push_back(v);
        // The loads of clustering j start after those of the smaller ones, at j(j + 1)/2: for j =
        // 2 they are entries 3, 4 and 5.
        clusterings[j].sizes.push_back(count_at(loads, j * (j + 1) / 2 + v, "a load"));
      }
    }

    // Sized up front so that tasks can assign to their slots without the vector ever reallocating.
    std::vector<ShiftResult> results(k);
    run_released(Callbacks{}, [&] {
      ThreadPool pool(threads);
      const PhaseThreeResult lists = algebraic_pushing(space, problem, clusterings, &pool);
      // Sorted once and then only read, so all the tasks can share it.
      const SortedNeighborhoods sorted = sort_neighborhoods(hoods, k - 1);
      // The largest clusterings first; each task writes only its own slot.
      pool.run_indexed(k, [&](std::size_t t) {
        const std::size_t j = k - 1 - t;
        results[j] = shift_centers(problem, lower_sum, j, sorted, lists.opening_lists[j]);
      });
    });

    PyRef chosen = own(PyList_New(static_cast<Py_ssize_t>(k)));
    std::vector<std::uint64_t> flow_problems(k);
    for (std::size_t j = 0; j < k; ++j) {
      const ShiftResult& result = results[j];
      // The count is recorded even when the clustering has no solution and its entry is None.
      flow_problems[j] = result.flow_problems;
      PyRef entry;
      if (!result.best) {
        entry = PyRef::borrow(Py_None);
      } else {
        const color_flow::ShiftedCenters& best = *result.best;
        std::vector<std::uint64_t> points, opened_for;
        for (std::size_t t = 0; t < best.centers.size(); ++t) {
          // Two lookups lead back to the caller's numbering: the chosen center selects an entry of
          // `point_indices`, which is a rank, and `distinct` turns that rank into the point index.
          // With distinct = {12, 70}, rank 1 becomes 70.
          const std::uint64_t rank = result.point_indices.at(best.centers[t]);
          points.push_back(distinct.at(rank));
          opened_for.push_back(best.opened_for[t]);
        }
        PyRef p = int64_bytes(points), o = int64_bytes(opened_for);
        // The "O" format takes its own references, so `p` and `o` still drop theirs at the end of
        // the scope.
        entry = own(Py_BuildValue("(OOdd)", p.get(), o.get(), static_cast<double>(best.forrest_radius),
                                  static_cast<double>(best.assignment_radius)));
      }
      // PyList_SetItem steals the reference, hence the `release()`; keeping ownership in `entry`
      // would drop it twice.
      PyList_SetItem(chosen.get(), static_cast<Py_ssize_t>(j), entry.release());
    }
    PyRef counts = int64_bytes(flow_problems);
    return own(Py_BuildValue("(OO)", chosen.get(), counts.get()));
  });
}

}  // namespace lomvar::ml
