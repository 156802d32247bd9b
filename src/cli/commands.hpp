// The commands of the `lomvar` tool.
//
// `solve` reads a point file, checks the problem statement as the model's constructor
// does, runs the whole pipeline and writes the clustering file; `assign` reads a point
// file and computes only the private assignment for centers the user names. Both end
// with one summary line on standard output, or on standard error when the clustering
// itself goes to standard output (`-o -`, `-o /dev/stdout`), so the two never mix.
// POINTS "-" is standard input. The engine's log and every error go to standard error
// (colour codes only when it is a terminal).
//
// Exit statuses: 0 on success; 1 when the problem is invalid, a file cannot be read or
// written, or the computation fails (the message on standard error); 2 for a usage
// error (one line on what is wrong, then the usage). A clustering file is written only
// after the computation succeeded (see utilities/file_write.hpp), so an existing file is
// either replaced whole or left untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "clustering/clustering.hpp"
#include "problem/problem.hpp"
#include "space/space.hpp"

namespace lomvar {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The interval of one color as named by `--interval C:A:B`.
struct NamedInterval {
  std::uint64_t color = 0;
  RepInterval interval;
};

struct SolveSettings {
  std::uint64_t k = 0;
  std::uint64_t privacy_bound = 1;
  std::vector<NamedInterval> intervals;  // in argument order, colors distinct
  std::uint64_t thread_count = 0;        // 0: the solver picks the available CPUs
  std::uint8_t verbose = 1;              // 0, 1 or 2
  bool header = false;                   // the point file's first line is a header row
  bool phase_2_rerun = true;
  bool phase_5_gonzalez = false;
  std::optional<std::string> output;
};

struct AssignSettings {
  std::vector<std::uint64_t> centers;  // point indices in the given order, at least one
  std::uint64_t privacy_bound = 1;
  std::uint64_t thread_count = 0;      // 0: the available CPUs
  std::uint8_t verbose = 1;            // 0 silences the loading line
  bool header = false;                 // the point file's first line is a header row
  std::optional<std::string> output;
};

// The option tables; the handlers store into `settings`.
CommandSpec solve_command(SolveSettings& settings);
CommandSpec assign_command(AssignSettings& settings);

// The intervals per color 0..c_max for the largest named color c_max: a named color
// gets its interval, an unnamed one (0, k), which constrains nothing since no color can
// have more than k centers. Colors above c_max have no interval and are unconstrained.
std::vector<RepInterval> rep_intervals_of(const std::vector<NamedInterval>& named,
                                          std::uint64_t k);

// "Radius: 1.25; centers per color: 0: 3, 1: 2" followed by a line break: the radius
// and, in color order, every color that has at least one center with its count.
std::string summary_line(const Clustering& clustering, const SpaceND& space);

// Runs a command on the arguments after its name; returns the exit status. Never
// throws: failures are reported on standard error.
int solve_main(std::span<const std::string_view> args);
int assign_main(std::span<const std::string_view> args);

// Writes a result (a help text, the version) to standard output; a failed write (a full
// device) is reported and gives kExitFailure.
int write_result(std::string_view text);

// "lomvar: {message}" (or "lomvar {command}: {message}") and a line break on standard
// error.
void report_failure(std::string_view command, std::string_view message);

// The usage error: the problem, the usage line and where to find help, on standard
// error. Returns kExitUsage.
int report_usage(std::string_view command, std::string_view problem, std::string_view usage);

}  // namespace lomvar
