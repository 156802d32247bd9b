/*
 * Turns the timings and intermediate results of a solver run into text and hands it to write_log.
 * A step collects its text in one string and writes it at the end, so its lines stay together;
 * only an outdated radius in phase 2 makes it write the part collected so far. The level is tested
 * before any duration or radius is formatted, which keeps a silent run free of that work. Nothing
 * is remembered between calls, so the log shows the steps in the order in which the driver calls
 * them.
 */
#include "solver/log.hpp"

#include "utilities/error.hpp"
#include "utilities/format.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {
namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

// Reads the radius for the next line of `text`: when get_radius is going to warn, the
// lines before go out first, so that the warning stands right before its line.
template <class C>
float read_radius(std::string& text, const C& clustering) {
  if (!clustering.radius_up_to_date) {
    write_log(text);
    // Without this the lines just written would go out a second time, because the caller keeps
    // appending to the same string and writes it at the end.
    text.clear();
  }
  return clustering.get_radius();
}

// " with {} threads on {} cores"
std::string pool_text(const RunLog& log) {
  // Only the lines of phases 4 and 5 carry this text; both numbers are taken from the RunLog as
  // the driver filled it in.
  return " with " + str(log.threads) + " threads on " + str(log.cores) + " cores";
}

// One body serves both log_phase2 overloads; a clustering type fits when it has radius_up_to_date
// and get_radius. The heading shows the k passed in, while the list goes by the size of the
// vector, so the caller has to keep the two in step.
template <class C>
void phase2_lines(const RunLog& log, std::chrono::nanoseconds time, std::uint64_t k,
                  const std::vector<C>& clusterings) {
  if (log.level == 0) return;
  const std::string head =
      "  - Phase 2 done (time: " + format_duration(time) + "): Determined k = " + str(k) + " clusterings";
  if (log.level == 1) {
    write_log(head + ".\n");
    return;
  }
  std::string text = "\n" + head + ":\n";
  for (std::size_t i = 0; i < clusterings.size(); ++i) {
    // The radius has to be read before any part of this entry is appended. If C_0 is current and
    // C_1 is outdated, the heading and the line of C_0 are written first, then the warning
    // appears, and the line of C_1 goes out with the final write.
    const float radius = read_radius(text, clusterings[i]);
    text += "\tC_" + str(i) + ":\tradius = " + format_f32(radius) + ";\n";
  }
  write_log(text);
}

}  // namespace

// Takes no RunLog because resolve_options calls it while the options, the level among them, are
// still being checked. The second escape sequence resets the colour, so only the label is red and
// the message is not.
void log_invalid_options(std::string_view message) {
  write_log("\n\x1b[0;31mInvalidOptionalParameters:\x1b[0m " + std::string(message) + "\n");
}

void log_invalid_problem(std::string_view message) {
  write_log("\n\x1b[0;31mInvalidProblemFormulation:\x1b[0m " + std::string(message) + "\n");
}

void log_start(const RunLog& log, const ClusteringProblem& problem) {
  if (log.level == 0) return;
  write_log("\n**** Solving: " + to_string(problem) + "\n");
}

void log_checks(const RunLog& log, std::chrono::nanoseconds time) {
  // Unlike the phase lines, this one is left out at level 1 as well.
  if (log.level < 2) return;
  write_log("\n  - Assertions done (time: " + format_duration(time) +
               "): ClusteringProblem seems well stated.\n");
}

void log_phase1(const RunLog& log, std::chrono::nanoseconds time, std::uint64_t k,
                const Centers& centers) {
  if (log.level == 0) return;
  const std::string head = "  - Phase 1 done (time: " + format_duration(time) + "): Determined k = " +
                           str(k) + " centers by the Gonzalez heuristic";
  if (log.level == 1) {
    write_log(head + ".\n");
  } else {
    // The centers are turned into text only on this branch, so a brief log does not pay for a long
    // list.
    write_log("\n" + head + ": (" + to_string(centers) + ").\n");
  }
}

void log_phase2(const RunLog& log, std::chrono::nanoseconds time, std::uint64_t k,
                const std::vector<Clustering>& clusterings) {
  phase2_lines(log, time, k, clusterings);
}

void log_phase2(const RunLog& log, std::chrono::nanoseconds time, std::uint64_t k,
                const std::vector<CompactClustering>& clusterings) {
  phase2_lines(log, time, k, clusterings);
}

void log_phase3(const RunLog& log, std::chrono::nanoseconds time,
                const std::vector<OpeningListSteps>& opening_lists) {
  if (log.level == 0) return;
  const std::string duration = format_duration(time);
  if (log.level == 1) {
    write_log("  - Phase 3 done (time: " + duration + "): Determined opening lists.\n");
    return;
  }
  std::string text = "\n  - Phase 3 done (time: " + duration + "): Determined the following opening lists:\n";
  for (std::size_t i = 0; i < opening_lists.size(); ++i) {
    text += "\tC_" + str(i) + ":\n";
    // The cursor is advanced before each read of its list, the first one included. If the first
    // advance already returns false, the C_i heading stands alone.
    OpeningListCursor cursor(opening_lists[i]);
    while (cursor.advance()) text += "\t\t" + to_string(cursor.list()) + ";\n";
  }
  write_log(text);
}

void log_phase4(const RunLog& log, std::chrono::nanoseconds time,
                const std::vector<std::optional<NewCenters>>& new_centers,
                const std::vector<std::uint64_t>& flow_problems) {
  if (log.level == 0) return;
  std::uint64_t total = 0;
  // Clusterings that ended without new centers count here too, since their flow problems were
  // solved all the same.
  for (const std::uint64_t count : flow_problems) total += count;
  const std::string head = "  - Phase 4 done (time: " + format_duration(time) + pool_text(log) + "): ";
  if (log.level == 1) {
    write_log(head + "Determined new centers. Number of flow problem solved: " + str(total) + ".\n");
    return;
  }
  std::string text = "\n" + head + "Number of flow problems solved: " + str(total) +
                     ". Determined the following new centers:\n";
  for (std::size_t i = 0; i < new_centers.size(); ++i) {
    // The loop is bounded by new_centers alone, so the matching count is fetched through
    // checked_at instead of by plain indexing. It is read before the branch because both outcomes
    // show it.
    const std::string count = str(checked_at(flow_problems, i));
    text += "\tC_" + str(i) + ":\t";
    if (const auto& entry = new_centers[i]) {
      text += '(';
      text += to_string(entry->centers);
      text += ") \tassignment_radius: " + format_f32(entry->assignment_radius) +
              ";\tforrest_radius: " + format_f32(entry->forrest_radius) +
              "; number of flow problems solved: " + count + "\n";
    } else {
      text += "no new centers meet the representative intervals; number of flow problems solved: " +
              count + "\n";
    }
  }
  write_log(text);
}

// The radius comes in as a value and is not read from a clustering, so this step cannot set off
// the outdated-radius warning.
void log_phase5(const RunLog& log, std::chrono::nanoseconds time, std::size_t index,
                const Centers& centers, float radius) {
  if (log.level == 0) return;
  const std::string head = "  - Phase 5 done (time: " + format_duration(time) + pool_text(log) +
                           "): Created assignments and chose the final clustering (based on C_" +
                           str(index) + ") with ";
  if (log.level == 1) {
    write_log(head + "radius: " + format_f32(radius) + ".\n");
  } else {
    write_log("\n" + head + "centers: (" + to_string(centers) + ") and radius: " +
                 format_f32(radius) + ".\n");
  }
}

void log_rerun(const RunLog& log, std::chrono::nanoseconds time, float phase5_radius,
               const Clustering& rerun) {
  if (log.level == 0) return;
  const float radius = rerun.get_radius();
  // A positive value means the rerun made the radius smaller: 2.5 after phase 5 and 2.0 after the
  // rerun show 0.5. The value can be negative, because the driver keeps the rerun's clustering
  // whatever its radius. Both reads come before the text is built, so a warning stands ahead of
  // the whole entry.
  const float improvement = phase5_radius - rerun.get_radius();
  std::string text = log.level == 2 ? "\n" : "";
  text += "  - Rerun of phase 2 done (time: " + format_duration(time) +
          "): final clustering determined with radius: " + format_f32(radius) +
          " (improvement to phase 5: " + format_f32(improvement) + ").\n";
  write_log(text);
}

void log_final(const RunLog& log, std::chrono::nanoseconds total, const Clustering& final_clustering,
               const PhaseTimes& times) {
  if (log.level == 0) return;
  const float radius = final_clustering.get_radius();
  std::string text = log.level == 2 ? "\n" : "";
  text += "**** Algorithm done (total time: " + format_duration(total) +
          "): Privacy-preserving representative k-center computed. Number of centers: " +
          str(final_clustering.number_of_centers()) + "; final radius: " + format_f32(radius) + ".\n";
  // The times listed can add up to slightly less than the total, which also covers the stretch
  // between the end of the last step and the final clock reading. The rerun entry is appended as
  // it is, since the driver has already formatted it or left the dash.
  if (log.level == 2) {
    text += "\tTimes: phase 1: " + format_duration(times.phase1) +
            "; phase 2: " + format_duration(times.phase2) +
            "; phase 3: " + format_duration(times.phase3) +
            "; phase 4: " + format_duration(times.phase4) +
            "; phase 5: " + format_duration(times.phase5) + "; phase 2 rerun: " + times.rerun + ";\n";
  }
  write_log(text);
}

}  // namespace lomvar
