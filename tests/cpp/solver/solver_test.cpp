/*
 * Runs the whole solver on a small fixed space and checks its results, its log and its errors.
 * Most tests go through one helper that captures stdout and turns an InternalError into text, so
 * that output and outcome can be compared together. They cover refused input, the default thread
 * count, the shape of the brief and verbose logs, the rerun, independence from the number of
 * threads, hooks, stop requests and the start point. Tests that compare several runs rely on the
 * space being the same each time it is built.
 */
#include "solver/solver.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clustering/centers.hpp"
#include "phase2/make_private.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {
namespace {

// After a call either `result` is set or `error` holds the message; `out` is filled in both cases.
struct SolverRun {
  std::string out;
  std::optional<SolveResult> result;
  std::string error;  // message of the InternalError, if one ended the call
};

// The InternalError is caught between the start and end of the capture, so what was logged before
// the failure is kept next to its message.
SolverRun solve(const SpaceND& space, const ClusteringProblem& problem,
          const std::optional<OptionalParameters>& options) {
  SolverRun run;
  testing::internal::CaptureStdout();
  try {
    run.result = compute_privacy_preserving_representative_k_center(space, problem, options);
  } catch (const InternalError& e) {
    run.error = e.message();
  }
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

// An empty optional leaves that choice to the solver. `start_point` is not offered here; the test
// that needs it sets it afterwards.
OptionalParameters options(std::optional<std::uint8_t> verbose, std::optional<std::size_t> threads,
                           std::optional<bool> rerun = {}, std::optional<bool> gonzalez = {}) {
  return OptionalParameters{verbose, threads, rerun, gonzalez, {}};
}

// Two colored blobs on a line and one in the plane's corner: 30 points, colors 0..2.
SpaceND small_space() {
  std::vector<std::vector<float>> rows;
  std::vector<std::uint64_t> colors;
  // The generator is seeded anew in each call, so repeated calls build identical points, and
  // results from separately built spaces can be compared.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
  for (int p = 0; p < 30; ++p) {
    // The centers lie at x = 0, 10 and 20. With a jitter of at most 1 in each coordinate,
    // neighbouring blobs stay at least about 8 apart.
    const float cx = static_cast<float>(10 * (p % 3));
    rows.push_back({cx + jitter(rng), jitter(rng)});
    // Each fifth point gets color 2, the others their parity. Of the 30 points, 12 have color 0,
    // 12 have color 1 and 6 have color 2.
    colors.push_back(static_cast<std::uint64_t>(p % 5 == 0 ? 2 : p % 2));
  }
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), colors);
}

const std::string kRedOptions = "\n\x1b[0;31mInvalidOptionalParameters:\x1b[0m ";
const std::string kRedProblem = "\n\x1b[0;31mInvalidProblemFormulation:\x1b[0m ";
const std::string kVerboseMessage = "The verbose parameter must be 0 (silent), 1 (brief) or 2 (verbose).";
const std::string kThreadsMessage = "There need to be at least two threads.";

// The exception carries one general message, and the actual reason is found only in the red line.
// The start line must be missing even at level 2, because options are checked before anything is
// logged. With both values bad, as in options(3, 1), only the verbose message appears.
TEST(Solver, InvalidOptionsWriteOnlyTheirRedLine) {
  const SpaceND space = small_space();
  const ClusteringProblem problem{3, 2, {}};
  const struct {
    const char* name;
    OptionalParameters options;
    std::string message;
  } cases[] = {
      {"verbose is checked first", options(3, 1), kVerboseMessage},
      {"verbose 255", options(255, 4), kVerboseMessage},
      {"one thread, silent", options(0, 1), kThreadsMessage},
      {"zero threads", options(2, 0), kThreadsMessage},
  };
  for (const auto& c : cases) {
    const SolverRun run = solve(space, problem, c.options);
    EXPECT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.error, "Invalid parameters. Abort!") << c.name;
    EXPECT_EQ(run.out, kRedOptions + c.message + "\n") << c.name;
  }
}

// Level 0 drops the start line but keeps the red line. Missing options and a missing verbose value
// both act like level 1.
TEST(Solver, InvalidProblemWritesItsRedLineAfterTheStartLine) {
  const SpaceND space = small_space();
  const ClusteringProblem problem{2, 20, {}};  // 2 · 20 > 30 points
  // The text comes from the same check the solver reports, so this test fixes where the message
  // appears and not how it is worded. The dereference needs the check to reject the problem, which
  // 2 · 20 = 40 > 30 ensures.
  const std::string message = *assert_clustering_problem(space, problem);
  const std::string start = "\n**** Solving: " + to_string(problem) + "\n";
  const struct {
    const char* name;
    std::optional<OptionalParameters> options;
    std::string out;
  } cases[] = {
      {"silent", options(0, 2), kRedProblem + message + "\n"},
      {"brief", options(1, 2), start + kRedProblem + message + "\n"},
      {"verbose", options(2, 2), start + kRedProblem + message + "\n"},
      {"no options: brief", std::nullopt, start + kRedProblem + message + "\n"},
      {"no thread count", options(std::nullopt, std::nullopt), start + kRedProblem + message + "\n"},
  };
  for (const auto& c : cases) {
    const SolverRun run = solve(space, problem, c.options);
    EXPECT_EQ(run.error, "Invalid problem. Abort!") << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
}

// Runs `body` with the calling thread (and the threads it starts) bound to one CPU.
void on_one_cpu(const std::function<void()>& body) {
  // Pid 0 means the calling thread, and threads started later inherit its mask. The old mask is
  // saved for the end.
  cpu_set_t old_set;
  ASSERT_EQ(sched_getaffinity(0, sizeof old_set, &old_set), 0);
  // Takes the first CPU that is allowed now instead of CPU 0, which the process may not be
  // permitted to use. With CPUs 4 to 7 allowed, `first` becomes 4.
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &old_set)) first = cpu;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  body();
  // Gives later tests in this process their CPUs back. A failed ASSERT in `body` returns only from
  // the lambda, so this line is still reached.
  sched_setaffinity(0, sizeof old_set, &old_set);
}

TEST(Solver, DefaultThreadCountIsAtLeastTwoOnOneCpu) {
  const SpaceND space = small_space();
  on_one_cpu([&] {
    // Two ways to leave the thread count open: no options at all, and options without that field.
    for (const auto& given : {std::optional<OptionalParameters>{},
                              std::optional<OptionalParameters>{options(2, std::nullopt)}}) {
      const SolverRun run = solve(space, ClusteringProblem{3, 2, {}}, given);
      ASSERT_TRUE(run.result) << run.error;
      if (given) {
        // The core count follows the affinity mask and is therefore 1, while the default thread
        // count stays at 2.
        EXPECT_NE(run.out.find("with 2 threads on 1 cores"), std::string::npos) << run.out;
      }
    }
    // An explicit count below two is still refused.
    EXPECT_EQ(solve(space, ClusteringProblem{3, 2, {}}, options(1, 1)).error,
              "Invalid parameters. Abort!");
  });
}

// A duration as printed ("12.034ms", "870ns", "2.5s") in nanoseconds.
std::int64_t parse_duration(const std::string& text) {
  // Splits the text at the first character that is neither digit nor point: "12.034ms" gives
  // "12.034" and "ms". The text must end in a unit, since `substr` throws when none is found.
  std::size_t unit_at = text.find_first_not_of("0123456789.");
  const std::string number = text.substr(0, unit_at);
  const std::string unit = text.substr(unit_at);
  // The number of decimal places between the unit and a nanosecond; 0 is for plain ns.
  const int digits = unit == "s" ? 9 : unit == "ms" ? 6 : unit == "\xC2\xB5s" ? 3 : 0;
  const std::size_t point = number.find('.');
  std::string whole = number.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
  // Padding the fraction turns the conversion into joining digits, with no float rounding. For
  // "12.034ms", "034" becomes "034000" and the result is 12034000; "2.5s" gives 2500000000.
  fraction.resize(static_cast<std::size_t>(digits), '0');
  return std::stoll(whole + fraction);
}

// A leading line break yields an empty first line, whereas the final one adds no line after it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Solver, SilentRunWritesNothing) {
  const SolverRun run = solve(small_space(), ClusteringProblem{3, 2, {{1, 2}, {1, 2}}}, options(0, 2));
  ASSERT_TRUE(run.result) << run.error;
  EXPECT_EQ(run.out, "");
}

TEST(Solver, BriefLogHasOneLinePerStepAndTheTotalIsTheRunningTime) {
  const ClusteringProblem problem{3, 2, {{1, 2}, {1, 2}}};
  const SolverRun run = solve(small_space(), problem, options(1, 3));
  ASSERT_TRUE(run.result) << run.error;
  const auto lines = lines_of(run.out);
  // One pattern per line, in order. The empty first one stands for the line break before the start
  // line. The last one captures the total time, which is read again below.
  const std::vector<std::string> patterns = {
      "",
      R"(\*\*\*\* Solving: Clustering-Problem with k = 3, .*\.)",
      R"(  - Phase 1 done \(time: \S+\): Determined k = 3 centers by the Gonzalez heuristic\.)",
      R"(  - Phase 2 done \(time: \S+\): Determined k = 3 clusterings\.)",
      R"(  - Phase 3 done \(time: \S+\): Determined opening lists\.)",
      R"(  - Phase 4 done \(time: \S+ with 3 threads on \d+ cores\): Determined new centers\. Number of flow problem solved: \d+\.)",
      R"(  - Phase 5 done \(time: \S+ with 3 threads on \d+ cores\): Created assignments and chose the final clustering \(based on C_\d\) with radius: [0-9.]+\.)",
      R"(  - Rerun of phase 2 done \(time: \S+\): final clustering determined with radius: [0-9.]+ \(improvement to phase 5: -?[0-9.]+\)\.)",
      R"(\*\*\*\* Algorithm done \(total time: (\S+)\): Privacy-preserving representative k-center computed\. Number of centers: \d+; final radius: [0-9.]+\.)",
  };
  // Has to be an ASSERT, because the loop uses the same index for both vectors.
  ASSERT_EQ(lines.size(), patterns.size()) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
  }
  // The match keeps iterators into `lines.back()`, so `lines` must stay alive and unchanged while
  // `total` is read.
  std::smatch total;
  ASSERT_TRUE(std::regex_match(lines.back(), total, std::regex(patterns.back())));
  // `running_time` is in seconds. Rounding after the scaling removes the floating-point error, so
  // that the nanoseconds can be compared exactly.
  EXPECT_EQ(parse_duration(total[1]), std::llround(run.result->running_time * 1e9));
}

TEST(Solver, VerboseLogListsEveryClustering) {
  // k = 1 is the smallest case, with a single clustering and a single opening list.
  for (const std::uint64_t k : {1, 3}) {
    const ClusteringProblem problem{k, 2, {}};
    const SolverRun run = solve(small_space(), problem, options(2, 2));
    ASSERT_TRUE(run.result) << run.error;
    const auto lines = lines_of(run.out);
    std::size_t radius_lines = 0, cluster_heads = 0, opening_lines = 0, center_lines = 0;
    for (const std::string& line : lines) {
      // Each match adds 1. `regex_match` has to cover the whole line, so the bare "C_0:" headings
      // of phase 3 are not counted together with the radius lines of phase 2.
      radius_lines += std::regex_match(line, std::regex(R"(\tC_\d+:\tradius = [0-9.]+;)"));
      cluster_heads += std::regex_match(line, std::regex(R"(\tC_\d+:)"));
      opening_lines += std::regex_match(line, std::regex(R"(\t\t\(.*\) for forrest_radius = [0-9.]+;)"));
      // Accepts both forms of a phase 4 line, with new centers or without, since either may occur
      // for a cluster.
      center_lines += std::regex_match(
          line, std::regex(R"(\tC_\d+:\t(\(.*\) \tassignment_radius: .*|no new centers .*); number of flow problems solved: \d+)"));
    }
    EXPECT_EQ(radius_lines, k) << run.out;
    EXPECT_EQ(cluster_heads, k) << run.out;
    // For k = 3 this is 1 + 2 + 3 = 6 lists, for k = 1 just one.
    EXPECT_EQ(opening_lines, k * (k + 1) / 2) << run.out;  // C_i has i + 1 lists
    EXPECT_EQ(center_lines, k) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(
        R"(\n  - Assertions done \(time: \S+\): ClusteringProblem seems well stated\.\n)")));
    // The `$` after the line break requires the times to be the last line. `\S+` also matches the
    // "-" printed when no rerun took place.
    EXPECT_TRUE(std::regex_search(run.out, std::regex(
        R"(\tTimes: phase 1: \S+; phase 2: \S+; phase 3: \S+; phase 4: \S+; phase 5: \S+; phase 2 rerun: \S+;\n$)")));
  }
}

// Solves the same problem without and with the rerun. The second result must equal what
// `make_private` yields for the centers of the first, and no radius comparison decides between the
// two.
TEST(Solver, RerunReplacesThePhaseFiveClusteringUnconditionally) {
  const SpaceND space = small_space();
  const ClusteringProblem problem{4, 3, {{1, 3}, {1, 3}}};
  const SolverRun without = solve(space, problem, options(2, 2, false));
  ASSERT_TRUE(without.result) << without.error;
  EXPECT_TRUE(without.out.ends_with("; phase 2 rerun: -;\n")) << without.out;
  // Without the rerun the phase-5 clustering is returned: its centers are the ones shown.
  const std::string centers = to_string(without.result->clustering.centers);
  // Level 2 is needed for the first run because the brief phase 5 line does not list the centers.
  EXPECT_NE(without.out.find("with centers: (" + centers + ") and radius: "), std::string::npos);

  const SolverRun with = solve(space, problem, options(0, 2, true));
  ASSERT_TRUE(with.result) << with.error;
  // Rebuilds the rerun by hand: the last clustering `make_private` returns for the phase 5
  // centers, with 3 as the problem's privacy bound, expanded to a full assignment.
  const Clustering expected =
      make_private(space, 3, without.result->clustering.centers, 2).back().expand(space);
  EXPECT_EQ(with.result->clustering.centers.indices, expected.centers.indices);
  EXPECT_EQ(with.result->clustering.center_of, expected.center_of);
  EXPECT_EQ(with.result->clustering.radius, expected.radius);
}

// The run with two threads is the reference for 3 and 8 threads. Vectors are compared directly, so
// the order of the centers must agree too, not only the set. Both values of `gonzalez` are tried.
TEST(Solver, ThreadCountDoesNotChangeTheResult) {
  const SpaceND space = small_space();
  for (const bool gonzalez : {false, true}) {
    const ClusteringProblem problem{5, 2, {{1, 3}, {1, 3}, {0, 1}}};
    const SolverRun two = solve(space, problem, options(0, 2, true, gonzalez));
    ASSERT_TRUE(two.result) << two.error;
    for (const std::size_t threads : {3, 8}) {
      const SolverRun run = solve(space, problem, options(0, threads, true, gonzalez));
      ASSERT_TRUE(run.result) << run.error;
      EXPECT_EQ(run.result->clustering.centers.indices, two.result->clustering.centers.indices);
      EXPECT_EQ(run.result->clustering.center_of, two.result->clustering.center_of);
    }
  }
}

TEST(Solver, InstalledHooksReceiveTheLogAndEveryStepAndNothingReachesStdout) {
  const ClusteringProblem problem{3, 2, {{1, 2}, {1, 2}}};
  // The reference runs before any hooks are installed, so its log arrives on stdout. It leaves the
  // rerun unset, which means that it runs.
  const SolverRun plain = solve(small_space(), problem, options(1, 2));
  ASSERT_TRUE(plain.result) << plain.error;
  for (const bool rerun : {true, false}) {
    std::string log;
    std::vector<std::string> steps;
    RunHooks hooks;
    hooks.log = [&](std::string_view text) { log += text; };
    hooks.progress = [&](std::size_t step, std::size_t count, std::string_view name) {
      steps.push_back(std::to_string(step) + "/" + std::to_string(count) + " " + std::string(name));
    };
    // Declared after `hooks`, `log` and `steps`, so it is destroyed before them and the installed
    // hooks never refer to dead objects.
    ScopedRunHooks scope(&hooks);
    const SolverRun run = solve(small_space(), problem, options(1, 2, rerun));
    ASSERT_TRUE(run.result) << run.error;
    EXPECT_EQ(run.out, "");
    // The same log, less the rerun's line when it does not run.
    EXPECT_EQ(lines_of(log).size(), lines_of(plain.out).size() - (rerun ? 0 : 1)) << log;
    // The reference includes the rerun, so its assignment is comparable only with a run that has
    // it as well.
    if (rerun) {
      EXPECT_EQ(run.result->clustering.center_of, plain.result->clustering.center_of);
    }
    // Steps count from 0, and the total is 6 with the rerun and 5 without it.
    const std::vector<std::string> expected =
        rerun ? std::vector<std::string>{"0/6 phase 1", "1/6 phase 2", "2/6 phase 3", "3/6 phase 4",
                                         "4/6 phase 5", "5/6 rerun"}
              : std::vector<std::string>{"0/5 phase 1", "1/5 phase 2", "2/5 phase 3", "3/5 phase 4",
                                         "4/5 phase 5"};
    EXPECT_EQ(steps, expected);
  }
}

TEST(Solver, AStopRequestEndsTheRunWithStoppedAtEveryStep) {
  const ClusteringProblem problem{3, 2, {{1, 2}, {1, 2}}};
  // Six steps, because the rerun is left at its default and takes place. The flag and the hooks
  // are new in each round, so an earlier request cannot stop the next run too early.
  for (std::size_t at = 0; at < 6; ++at) {
    std::atomic<bool> stop{false};
    RunHooks hooks;
    hooks.stop = &stop;
    hooks.progress = [&](std::size_t step, std::size_t, std::string_view) {
      // The request is raised from inside the progress call of the chosen step, which makes the
      // moment of the stop independent of timing.
      if (step == at) stop = true;
    };
    ScopedRunHooks scope(&hooks);
    testing::internal::CaptureStdout();
    EXPECT_THROW(compute_privacy_preserving_representative_k_center(small_space(), problem, options(0, 2)),
                 Stopped)
        << "step " << at;
    testing::internal::GetCapturedStdout();
  }
}

TEST(Solver, StartPointChoosesTheFirstCenterAndIsChecked) {
  const SpaceND space = small_space();
  const ClusteringProblem problem{3, 2, {}};
  OptionalParameters given = options(2, 2);
  given.start_point = 7;
  const SolverRun run = solve(space, problem, given);
  ASSERT_TRUE(run.result) << run.error;
  // The centers are listed in the order they were chosen, so the start point must come first.
  EXPECT_NE(run.out.find("Gonzalez heuristic: (7, "), std::string::npos) << run.out;
  // Points are numbered 0 to 29, so 30 is the first invalid value. Its message names the point and
  // the size of the space instead of the general text for invalid parameters.
  given.start_point = 30;
  const SolverRun bad = solve(space, problem, given);
  EXPECT_EQ(bad.error, "The start point 30 is not a point of the space (30 points).");
}

}  // namespace
}  // namespace lomvar
