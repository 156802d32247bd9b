#include "solver/solver.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "phase1/gonzalez.hpp"
#include "phase2/make_private.hpp"
#include "phase3/algebraic_pushing.hpp"
#include "phase4/phase4.hpp"
#include "phase5/phase5.hpp"
#include "solver/log.hpp"
#include "utilities/error.hpp"
#include "utilities/format.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/system.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {
namespace {

struct RunOptions {
  std::uint8_t verbose = 1;
  std::size_t thread_count = 2;
  bool phase_2_rerun = true;
  bool phase_5_gonzalez = false;
  std::uint64_t start_point = 0;
};

// Verbosity is checked before the thread count; the first failure is reported. Without
// a thread count the run uses every available CPU, but at least two: phase 4 keeps one
// worker waiting while the others work.
RunOptions resolve_options(const std::optional<OptionalParameters>& options, std::size_t cores) {
  const OptionalParameters given = options.value_or(OptionalParameters{});
  RunOptions run;
  run.verbose = given.verbose.value_or(1);
  if (run.verbose > 2) {
    log_invalid_options("The verbose parameter must be 0 (silent), 1 (brief) or 2 (verbose).");
    fail("Invalid parameters. Abort!");
  }
  run.thread_count = given.thread_count.value_or(std::max<std::size_t>(cores, 2));
  if (run.thread_count < 2) {
    log_invalid_options("There need to be at least two threads.");
    fail("Invalid parameters. Abort!");
  }
  run.phase_2_rerun = given.phase_2_rerun.value_or(true);
  run.phase_5_gonzalez = given.phase_5_gonzalez.value_or(false);
  run.start_point = given.start_point.value_or(0);
  return run;
}

// Progress steps: the five phases and the rerun when it runs. Each step checks for a stop
// request before it starts.
void begin_step(std::size_t step, const RunOptions& run, const char* name) {
  check_stop();
  report_progress(step, run.phase_2_rerun ? 6 : 5, name);
}

}  // namespace

SolveResult compute_privacy_preserving_representative_k_center(
    const SpaceND& space, const ClusteringProblem& problem,
    const std::optional<OptionalParameters>& options) {
  const Clock::time_point r0 = Clock::now();
  const std::size_t cores = available_cpus();
  const RunOptions run = resolve_options(options, cores);
  const RunLog log{run.verbose, run.thread_count, cores};
  const std::size_t threads = run.thread_count;
  const std::uint64_t k = problem.k;
  const std::uint64_t L = problem.privacy_bound;

  log_start(log, problem);
  if (const auto message = assert_clustering_problem(space, problem)) {
    log_invalid_problem(*message);
    fail("Invalid problem. Abort!");
  }
  const Clock::time_point r1 = Clock::now();
  log_checks(log, elapsed(r0, r1));

  begin_step(0, run, "phase 1");
  const Centers gonzalez = [&] {
    // Its own pool: each parallel phase joins its workers before the next one starts.
    ThreadPool pool(threads);
    return gonzalez_heuristic(space, k, &pool, run.start_point);
  }();
  const Clock::time_point r2 = Clock::now();
  log_phase1(log, elapsed(r1, r2), k, gonzalez);

  begin_step(1, run, "phase 2");
  // The rerun's centers are mostly Gonzalez centers in their order: it reads their edges from
  // phase 2's instead of computing them again.
  PrivateEdges edges;
  std::vector<CompactClustering> clusterings =
      make_private(space, L, gonzalez, threads, run.phase_2_rerun ? &edges : nullptr);
  const Clock::time_point r3 = Clock::now();
  log_phase2(log, elapsed(r2, r3), k, clusterings);

  begin_step(2, run, "phase 3");
  const Clock::time_point r3b = Clock::now();
  PhaseThreeResult pushed = [&] {
    ThreadPool pool(threads);
    return algebraic_pushing(space, problem, clusterings, &pool);
  }();
  const Clock::time_point r4 = Clock::now();
  log_phase3(log, elapsed(r3b, r4), pushed.opening_lists);

  begin_step(3, run, "phase 4");
  PhaseFourResult chosen = phase4(space, problem, pushed.opening_lists, gonzalez, threads);
  pushed.opening_lists = {};
  const Clock::time_point r5 = Clock::now();
  log_phase4(log, elapsed(r4, r5), chosen.new_centers, chosen.flow_problems);
  const bool any = std::any_of(chosen.new_centers.begin(), chosen.new_centers.end(),
                               [](const std::optional<NewCenters>& entry) { return entry.has_value(); });
  if (!any) {
    fail("No clustering C_0 to C_" + std::to_string(k - 1) +
         " has new centers that meet the representative intervals.");
  }

  begin_step(4, run, "phase 5");
  // Phase 5 works on the compact records of its candidates. Of the records only those the
  // rerun may take are kept (see there): the C_{m-1} of every candidate whose new centers
  // are the first m Gonzalez centers.
  std::vector<bool> for_rerun(clusterings.size(), false);
  for (std::size_t i = 0; i < chosen.new_centers.size() && i < clusterings.size(); ++i) {
    if (!chosen.new_centers[i]) continue;
    const std::vector<std::uint64_t>& opened = chosen.new_centers[i]->centers.indices;
    const std::size_t m = opened.size();
    if (run.phase_2_rerun && m >= 1 && m <= clusterings.size() &&
        std::equal(opened.begin(), opened.end(), gonzalez.indices.begin())) {
      for_rerun[m - 1] = true;
    }
  }
  PhaseFiveResult best = phase5(space, problem, std::move(chosen.new_centers), clusterings,
                                for_rerun, std::move(pushed.trees), threads, run.phase_5_gonzalez);
  const Clock::time_point r6 = Clock::now();
  log_phase5(log, elapsed(r5, r6), best.index, best.clustering.centers, best.radius);

  PhaseTimes times;
  Clustering final_clustering = std::move(best.clustering);
  if (run.phase_2_rerun) {
    begin_step(5, run, "rerun");
    // The rerun's assignment is final whatever its radius. Phase 2 has already made the
    // clustering of every prefix of the Gonzalez centers, exactly as a run on that prefix
    // alone makes it (see phase2/sweep.hpp): when the chosen centers are such a prefix,
    // that clustering is the rerun's answer (when phase 5 kept its record). Otherwise the
    // rerun takes the edges of the Gonzalez centers in its list from phase 2.
    const std::vector<std::uint64_t>& chosen_centers = final_clustering.centers.indices;
    const std::size_t m = chosen_centers.size();
    if (m >= 1 && m <= clusterings.size() && clusterings[m - 1].centers.indices == chosen_centers) {
      ThreadPool pool(threads);
      final_clustering = clusterings[m - 1].expand(space, &pool);
    } else {
      final_clustering =
          make_private_warm(space, L, final_clustering.centers, threads, edges, best.index);
    }
    const Clock::time_point r7 = Clock::now();
    log_rerun(log, elapsed(r6, r7), best.radius, final_clustering);
    times.rerun = format_duration(elapsed(r6, r7));
  }

  check_stop();
  const Clock::time_point r8 = Clock::now();
  const std::chrono::nanoseconds total = elapsed(r0, r8);
  times.phase1 = elapsed(r0, r2);
  times.phase2 = elapsed(r2, r3);
  times.phase3 = elapsed(r3, r4);
  times.phase4 = elapsed(r4, r5);
  times.phase5 = elapsed(r5, r6);
  log_final(log, total, final_clustering, times);
  return SolveResult{std::move(final_clustering), to_seconds(total)};
}

}  // namespace lomvar
