// The progress log of one solver run, written to the process's standard output or to the
// receiver of the run's hooks (run_hooks.hpp).
//
// Three levels: 0 writes nothing (apart from the two red lines of rejected input, which
// are written at every level), 1 one line per phase, 2 every intermediate result. Each
// function writes the lines of one step whole and flushed. Radii are read through
// `get_radius`, whose outdated-radius warning lands in the log right before the line that
// shows the radius; at level 0 no radius is read, so nothing is written at all.
//
// Values: durations by `format_duration`, single-precision numbers by `format_f32`,
// counts and indices in decimal, centers as their point indices joined by ", ".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clustering/centers.hpp"
#include "clustering/clustering.hpp"
#include "clustering/compact_clustering.hpp"
#include "datastructures/new_centers.hpp"
#include "datastructures/opening_list.hpp"
#include "problem/problem.hpp"

namespace lomvar {

struct RunLog {
  std::uint8_t level = 1;   // 0 silent, 1 brief, 2 verbose
  std::size_t threads = 0;  // effective thread count of the run
  std::size_t cores = 0;    // logical CPUs available to the process
};

// The durations of the times line; phase 1 includes the checks, and `rerun` is "-" when
// phase 2 was not run again.
struct PhaseTimes {
  std::chrono::nanoseconds phase1{0};
  std::chrono::nanoseconds phase2{0};
  std::chrono::nanoseconds phase3{0};
  std::chrono::nanoseconds phase4{0};
  std::chrono::nanoseconds phase5{0};
  std::string rerun = "-";
};

// The red lines of rejected run options and of a rejected problem, at every level.
void log_invalid_options(std::string_view message);
void log_invalid_problem(std::string_view message);

void log_start(const RunLog& log, const ClusteringProblem& problem);
void log_checks(const RunLog& log, std::chrono::nanoseconds time);
void log_phase1(const RunLog& log, std::chrono::nanoseconds time, std::uint64_t k,
                const Centers& centers);
void log_phase2(const RunLog& log, std::chrono::nanoseconds time, std::uint64_t k,
                const std::vector<Clustering>& clusterings);
void log_phase2(const RunLog& log, std::chrono::nanoseconds time, std::uint64_t k,
                const std::vector<CompactClustering>& clusterings);
void log_phase3(const RunLog& log, std::chrono::nanoseconds time,
                const std::vector<OpeningListSteps>& opening_lists);

// Entry i of `new_centers` is shown with count i of `flow_problems`; an absent entry says
// that clustering C_i got no new centers. The total is the sum of all counts.
void log_phase4(const RunLog& log, std::chrono::nanoseconds time,
                const std::vector<std::optional<NewCenters>>& new_centers,
                const std::vector<std::uint64_t>& flow_problems);
void log_phase5(const RunLog& log, std::chrono::nanoseconds time, std::size_t index,
                const Centers& centers, float radius);

// The rerun's radius is read twice: once to show it, once for the improvement
// (phase-5 radius minus rerun radius).
void log_rerun(const RunLog& log, std::chrono::nanoseconds time, float phase5_radius,
               const Clustering& rerun);
void log_final(const RunLog& log, std::chrono::nanoseconds total, const Clustering& final_clustering,
               const PhaseTimes& times);

}  // namespace lomvar
