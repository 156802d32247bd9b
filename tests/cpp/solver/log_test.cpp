/*
 * Pins the text that the progress log writes to stdout, character by character, at levels 0, 1 and
 * 2. A table pairs closures over fixed inputs with their expected output, and one loop runs each
 * closure at the three levels through a capture helper. Separate tests cover the red error lines,
 * which take no level, the warning for an outdated radius and the error for too few flow counts.
 * Stdout capture is global to the process, so a capture has to end before the next one starts.
 */
#include "solver/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

using std::chrono::nanoseconds;

// Returns what `write` prints. `write` has to return normally and must not start a capture of its
// own, because the capture ends only in the last line.
std::string captured(const std::function<void()>& write) {
  testing::internal::CaptureStdout();
  write();
  return testing::internal::GetCapturedStdout();
}

// Holds the whole line with its line break, so expected texts can put it directly in front of the
// line whose radius is being read.
const std::string kOutdated =
    "Radius is outdated and needs to be computed again! Please call update_radius(space).\n";

// Fills only the centers and the radius fields and leaves the assignment empty. The default three
// centers are what the final line counts as "Number of centers: 3". Passing `up_to_date = false`
// brings out the warning.
Clustering with_radius(float radius, std::vector<std::uint64_t> centers = {4, 17, 2},
                       bool up_to_date = true) {
  Clustering c;
  c.centers.indices = std::move(centers);
  c.radius = radius;
  c.radius_up_to_date = up_to_date;
  return c;
}

// One log call with its expected text at levels 1 and 2. Level 0 has no field because the expected
// text there is empty for each case.
struct LineCase {
  const char* name;
  std::function<void(const RunLog&)> write;
  std::string level1;
  std::string level2;
};

TEST(ProgressLog, EveryStepAtEveryLevel) {
  const nanoseconds t(12'034'000);  // 12.034ms
  const ClusteringProblem problem{3, 2, {{0, 1}, {1, 2}}};
  // The radii 3 and 2.5 show that a whole number is printed without a decimal point.
  const std::vector<Clustering> clusterings = {with_radius(3), with_radius(2.5f)};
  // Each inner pair is an opening list and its forrest_radius. C_0 gets one list and C_1 two, so
  // the level 2 text has one line under the first heading and two under the second.
  const std::vector<OpeningListSteps> lists = {steps_of({{{1}, 0}}),
                                               steps_of({{{1, 2}, 0}, {{3, 0}, 2.5f}})};
  // In the phase 4 case this entry stands second, after an empty one, with flow counts {1, 2}. The
  // level 1 line shows the sum 1 + 2 = 3, and level 2 shows each count beside its cluster.
  NewCenters nc;
  nc.centers.indices = {7, 8};
  nc.centers_in_cluster = {{0}, {1}};
  nc.forrest_radius = 2.5f;
  nc.assignment_radius = 0.25f;
  // One duration per printed unit: 1ns, 2000ns as 2µs, 3ms and 4s, then 5500ns as 5.5µs for a
  // fraction. The last field is text already and is printed unchanged.
  PhaseTimes times{nanoseconds(1), nanoseconds(2'000), nanoseconds(3'000'000),
                   nanoseconds(4'000'000'000), nanoseconds(5'500), "870ns"};

  // Level 2 texts open with an extra line break, which level 1 has only in the start line. The
  // checks line is missing at level 1. The bytes \xC2\xB5 are the micro sign in UTF-8.
  const std::vector<LineCase> cases = {
      {"start", [&](const RunLog& l) { log_start(l, problem); },
       "\n**** Solving: Clustering-Problem with k = 3, privacy_bound = 2 and "
       "representative_intervals: (0,1), (1,2).\n",
       "\n**** Solving: Clustering-Problem with k = 3, privacy_bound = 2 and "
       "representative_intervals: (0,1), (1,2).\n"},
      {"checks", [&](const RunLog& l) { log_checks(l, t); }, "",
       "\n  - Assertions done (time: 12.034ms): ClusteringProblem seems well stated.\n"},
      {"phase 1", [&](const RunLog& l) { log_phase1(l, t, 3, Centers{{4, 17, 2}}); },
       "  - Phase 1 done (time: 12.034ms): Determined k = 3 centers by the Gonzalez heuristic.\n",
       "\n  - Phase 1 done (time: 12.034ms): Determined k = 3 centers by the Gonzalez heuristic: "
       "(4, 17, 2).\n"},
      {"phase 2", [&](const RunLog& l) { log_phase2(l, t, 2, clusterings); },
       "  - Phase 2 done (time: 12.034ms): Determined k = 2 clusterings.\n",
       "\n  - Phase 2 done (time: 12.034ms): Determined k = 2 clusterings:\n"
       "\tC_0:\tradius = 3;\n\tC_1:\tradius = 2.5;\n"},
      {"phase 3", [&](const RunLog& l) { log_phase3(l, t, lists); },
       "  - Phase 3 done (time: 12.034ms): Determined opening lists.\n",
       "\n  - Phase 3 done (time: 12.034ms): Determined the following opening lists:\n"
       "\tC_0:\n\t\t(1) for forrest_radius = 0;\n"
       "\tC_1:\n\t\t(1, 2) for forrest_radius = 0;\n\t\t(3, 0) for forrest_radius = 2.5;\n"},
      {"phase 4", [&](const RunLog& l) { log_phase4(l, t, {std::nullopt, nc}, {1, 2}); },
       "  - Phase 4 done (time: 12.034ms with 4 threads on 8 cores): Determined new centers. "
       "Number of flow problem solved: 3.\n",
       "\n  - Phase 4 done (time: 12.034ms with 4 threads on 8 cores): Number of flow problems "
       "solved: 3. Determined the following new centers:\n"
       "\tC_0:\tno new centers meet the representative intervals; number of flow problems "
       "solved: 1\n"
       "\tC_1:\t(7, 8) \tassignment_radius: 0.25;\tforrest_radius: 2.5; number of flow problems "
       "solved: 2\n"},
      {"phase 5", [&](const RunLog& l) { log_phase5(l, t, 1, Centers{{7, 8}}, 0.25f); },
       "  - Phase 5 done (time: 12.034ms with 4 threads on 8 cores): Created assignments and "
       "chose the final clustering (based on C_1) with radius: 0.25.\n",
       "\n  - Phase 5 done (time: 12.034ms with 4 threads on 8 cores): Created assignments and "
       "chose the final clustering (based on C_1) with centers: (7, 8) and radius: 0.25.\n"},
      // The improvement is negative when the rerun is worse.
      {"rerun", [&](const RunLog& l) { log_rerun(l, t, 2.5f, with_radius(3)); },
       "  - Rerun of phase 2 done (time: 12.034ms): final clustering determined with radius: 3 "
       "(improvement to phase 5: -0.5).\n",
       "\n  - Rerun of phase 2 done (time: 12.034ms): final clustering determined with radius: 3 "
       "(improvement to phase 5: -0.5).\n"},
      {"final", [&](const RunLog& l) { log_final(l, t, with_radius(0.25f), times); },
       "**** Algorithm done (total time: 12.034ms): Privacy-preserving representative k-center "
       "computed. Number of centers: 3; final radius: 0.25.\n",
       "\n**** Algorithm done (total time: 12.034ms): Privacy-preserving representative k-center "
       "computed. Number of centers: 3; final radius: 0.25.\n"
       "\tTimes: phase 1: 1ns; phase 2: 2\xC2\xB5s; phase 3: 3ms; phase 4: 4s; phase 5: "
       "5.5\xC2\xB5s; phase 2 rerun: 870ns;\n"},
  };
  // RunLog takes the level, the threads and the cores. Using 4 and 8 makes a swap of the last two
  // visible in the phase 4 and 5 lines.
  for (const LineCase& c : cases) {
    EXPECT_EQ(captured([&] { c.write(RunLog{0, 4, 8}); }), "") << c.name;
    EXPECT_EQ(captured([&] { c.write(RunLog{1, 4, 8}); }), c.level1) << c.name;
    EXPECT_EQ(captured([&] { c.write(RunLog{2, 4, 8}); }), c.level2) << c.name;
  }
}

// These functions take no RunLog, so no level can silence them. The escape codes colour only the
// name and its colon; the reset comes before the message.
TEST(ProgressLog, RedLinesAreWrittenAsIs) {
  EXPECT_EQ(captured([] { log_invalid_options("There need to be at least two threads."); }),
            "\n\x1b[0;31mInvalidOptionalParameters:\x1b[0m There need to be at least two threads.\n");
  EXPECT_EQ(captured([] { log_invalid_problem("We have k = 0!"); }),
            "\n\x1b[0;31mInvalidProblemFormulation:\x1b[0m We have k = 0!\n");
}

TEST(ProgressLog, OutdatedRadiusWarningStandsBeforeItsLine) {
  const RunLog verbose{2, 2, 2};
  const std::vector<Clustering> clusterings = {with_radius(3), with_radius(2, {1}, false)};
  // The warning is written when the radius of C_1 is read, so it lands between the C_0 and C_1
  // lines rather than ahead of the whole block.
  EXPECT_EQ(captured([&] { log_phase2(verbose, nanoseconds(0), 2, clusterings); }),
            "\n  - Phase 2 done (time: 0ns): Determined k = 2 clusterings:\n\tC_0:\tradius = 3;\n" +
                kOutdated + "\tC_1:\tradius = 2;\n");
  // The rerun line reads its radius twice.
  EXPECT_EQ(captured([&] { log_rerun(RunLog{1, 2, 2}, nanoseconds(0), 3, with_radius(2, {1}, false)); }),
            kOutdated + kOutdated +
                "  - Rerun of phase 2 done (time: 0ns): final clustering determined with radius: 2 "
                "(improvement to phase 5: 1).\n");
  // At level 0 the warning is silent as well, although the second radius is still outdated.
  EXPECT_EQ(captured([&] { log_phase2(RunLog{0, 2, 2}, nanoseconds(0), 2, clusterings); }), "");
}

TEST(ProgressLog, FewerFlowCountsThanEntriesIsAnInternalError) {
  NewCenters nc;
  nc.centers.indices = {1};
  // Captured by hand because the call throws: EXPECT_THROW swallows the exception, and the last
  // line then ends the capture and drops whatever was written before the throw.
  testing::internal::CaptureStdout();
  EXPECT_THROW(log_phase4(RunLog{2, 2, 2}, nanoseconds(0), {nc, nc}, {1}), InternalError);
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace lomvar
