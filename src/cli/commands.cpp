/*
 * Carries the solve and assign commands from their option tables to an exit status. solve_main and
 * assign_main each create a settings object, build a table whose handlers write into it, and pass
 * the table to run_command, which parses, installs the log hook and turns exceptions into reports.
 * The command bodies refuse a bad output target before they read the points, then check the input,
 * compute, and leave saving and the summary to finish. The handlers hold references to the
 * settings, so the settings must outlive the table.
 */
#include "cli/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <system_error>

#include "cli/point_input.hpp"
#include "phase2/make_private.hpp"
#include "problem/problem.hpp"
#include "solver/solver.hpp"
#include "utilities/error.hpp"
#include "utilities/file_write.hpp"
#include "utilities/format.hpp"
#include "utilities/output.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/system.hpp"

namespace lomvar {
namespace {

// How both commands write their clustering file (see utilities/file_write.hpp): the last
// paragraph of their --help.
constexpr std::string_view kOutputNotes =
    "\n\n"
    "The clustering file is written only after a successful run. An existing file is\n"
    "replaced whole, or rewritten in place when it has other hard links (all its names\n"
    "keep sharing it); a symbolic link is followed; a device or FIFO is written to. A\n"
    "failed run leaves an existing file as it was; Ctrl-C or SIGTERM leaves no partly\n"
    "written file and no temporary file behind. '-o -' writes the clustering to\n"
    "standard output; the summary line then goes to standard error.";

constexpr std::string_view kPointsHelp =
    "point file: one point per line, comma-separated\n"
    "coordinates, then the color label (an unsigned\n"
    "integer); '-' reads standard input";

// Writes by length, so the view need not end in a NUL character.
void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The engine's log goes to standard error, so standard output holds only results; its
// colour codes ("\x1b[...m") only reach a terminal.
void log_to_stderr(std::string_view text) {
  // Asked once per process; later calls reuse the answer.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (terminal) {
    write_stderr(text);
    return;
  }
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops an escape, '[', any digits and semicolons, and a closing 'm': "\x1b[1;31mtext" becomes
    // "text". A sequence that is cut short or ends in another letter is kept as it is.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) ++end;
      if (end < text.size() && text[end] == 'm') {
        // Points at the 'm'; the loop's own increment then moves past it.
        i = end;
        continue;
      }
    }
    plain += text[i];
  }
  write_stderr(plain);
}

// The handler ignores its argument, which is empty for a flag; being called at all is what sets
// `out`. It keeps a reference, so `out` must live as long as the option.
OptionSpec header_option(bool& out) {
  return {.name = "header",
          .default_text = "no header",
          .help = "the first line of POINTS is a header row: skip it",
          .handle = [&out](std::string_view) -> UsageProblem {
            out = true;
            return std::nullopt;
          }};
}

// Whether the clustering goes to the process's standard output.
bool is_standard_output(const std::string& output) {
  // Apart from "-", a path counts when it has the same device and inode as descriptor 1, which
  // catches "/dev/stdout" and a file that the shell redirected the output to. A path that does not
  // exist yet fails stat and so is not standard output.
  if (output == kStandardStream) return true;
  struct stat target {}, out {};
  return ::stat(output.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

// Where the clustering file goes: "-" is standard output.
std::string output_path(const std::string& output) {
  return output == kStandardStream ? "/dev/stdout" : output;
}

UsageProblem store_verbose(std::string_view text, std::uint8_t& out) {
  const auto value = parse_u64(text);
  // The range is checked before the value is narrowed to eight bits; otherwise 256 would be stored
  // as 0.
  if (!value || *value > 2) return "expected 0, 1 or 2, got " + single_quoted(text);
  out = static_cast<std::uint8_t>(*value);
  return std::nullopt;
}

UsageProblem store_path(std::string_view text, std::optional<std::string>& out) {
  // An empty path can arrive through "--output=" or an empty shell argument.
  if (text.empty()) return "expected a file path, got ''";
  out = std::string(text);
  return std::nullopt;
}

// "C:A:B" with three unsigned integers; the color must index a per-color table.
UsageProblem store_interval(std::string_view text, std::vector<NamedInterval>& out) {
  constexpr auto npos = std::string_view::npos;
  // "2:1:4" has its colons at 1 and 3 and gives color 2 with bounds 1 and 4. With fewer than two
  // colons nothing is parsed and all three stay empty. A third colon ends up in the upper part,
  // which parse_u64 then rejects.
  const std::size_t first = text.find(':');
  const std::size_t second = first == npos ? npos : text.find(':', first + 1);
  std::optional<std::uint64_t> color, lower, upper;
  if (second != npos) {
    color = parse_u64(text.substr(0, first));
    lower = parse_u64(text.substr(first + 1, second - first - 1));
    upper = parse_u64(text.substr(second + 1));
  }
  if (!color || !lower || !upper) {
    return "expected COLOR:LOWER:UPPER with unsigned integers, got " + single_quoted(text);
  }
  // rep_intervals_of builds a table with one entry per label up to the largest named one, so this
  // limit also bounds the size of that table.
  if (*color > kMaxColorLabel) {
    return "color " + std::to_string(*color) + " is above the largest color label " +
           std::to_string(kMaxColorLabel);
  }
  // A second interval for the same color would silently replace the first in rep_intervals_of, so
  // it is refused here. The order of the two bounds is not checked at this point.
  for (const NamedInterval& named : out) {
    if (named.color == *color) {
      return "color " + std::to_string(*color) + " is given more than once";
    }
  }
  out.push_back({*color, {*lower, *upper}});
  return std::nullopt;
}

// The options both commands share.
OptionSpec privacy_bound_option(std::uint64_t& out) {
  return {.name = "privacy-bound",
          .value_name = "L",
          .default_text = "1",
          .help = "every center serves at least L points",
          .handle = [&out](std::string_view v) { return store_u64(v, out); }};
}

// The help text comes from the caller because the levels mean different things: solve controls its
// progress log with them, assign only the loading line.
OptionSpec verbose_option(std::uint8_t& out, std::string_view help) {
  return {.name = "verbose",
          .value_name = "0|1|2",
          .default_text = "1",
          .help = help,
          .handle = [&out](std::string_view v) { return store_verbose(v, out); }};
}

// The optional stays empty when the option is not given, and finish then saves nothing.
OptionSpec output_option(std::optional<std::string>& out) {
  return {.name = "output",
          .short_name = 'o',
          .value_name = "CLUSTERING",
          .default_text = "not written",
          .help = "write the clustering file, one line per center:\n"
                  "'center:point,point,...,' (points in increasing\n"
                  "order)",
          .handle = [&out](std::string_view v) { return store_path(v, out); }};
}

// The clustering file is written only after the computation; a target that cannot be
// written is refused before it, so a long run is not lost to a mistyped path. The text
// is the one writing the file would fail with.
std::optional<std::string> output_problem(const std::string& path) {
  if (path == kStandardStream) return std::nullopt;
  // Any code other than zero is a system error number, which os_error_text turns into words.
  if (const int code = write_obstacle(path)) {
    return "Cannot open file for writing clustering: " + os_error_text(code);
  }
  return std::nullopt;
}

// Refuses an output that is the point file itself (a usage error: writing the
// clustering over it would lose the points) or that cannot be written; returns the
// exit status then.
std::optional<int> refuse_output(const CommandSpec& spec, const std::string& points,
                                 const std::optional<std::string>& output) {
  if (!output) return std::nullopt;
  // The comparison is by file identity, so another spelling of the path or a link to the point
  // file is caught as well. If it fails, for example because the output does not exist yet, it
  // yields false and the check moves on. "-" names no file and is left out on both sides.
  std::error_code ignored;
  if (points != kStandardStream && *output != kStandardStream &&
      std::filesystem::equivalent(points, *output, ignored)) {
    return report_usage(spec.name, "the output file " + single_quoted(*output) + " is the point file",
                        usage_line(spec));
  }
  // An unwritable target is a failure with status 1, whereas naming the point file above is a
  // usage error with status 2.
  if (auto message = output_problem(*output)) {
    report_failure(spec.name, *message);
    return kExitFailure;
  }
  return std::nullopt;
}

// Parses, then runs `run` on the positional arguments; maps every failure to its exit
// status and report.
int run_command(const CommandSpec& spec, std::span<const std::string_view> args,
                const std::function<int(const ParsedCommand&)>& run) {
  // Parsing is inside the try block too, so an exception thrown by a handler also ends in a report
  // and status 1.
  try {
    ParsedCommand parsed;
    if (auto problem = parse_command(spec, args, parsed)) {
      return report_usage(spec.name, *problem, usage_line(spec));
    }
    // Returns before the hooks are set and before `run` is called, since a help request leaves the
    // positionals empty.
    if (parsed.help) return write_result(help_text(spec));
    // `scoped` is given the address of `hooks`, so `hooks` is declared first and therefore
    // destroyed last.
    RunHooks hooks;
    hooks.log = log_to_stderr;
    const ScopedRunHooks scoped(&hooks);
    return run(parsed);
  } catch (const InternalError& error) {
    report_failure(spec.name, error.message());
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, from which bad_alloc derives; in
    // the other order the user would see the library's text.
    report_failure(spec.name, "out of memory");
  } catch (const std::exception& error) {
    report_failure(spec.name, error.what());
  }
  // Reached only from the handlers above, which all share this status.
  return kExitFailure;
}

// Saves the clustering when asked to, then prints the summary.
int finish(std::string_view command, const Clustering& clustering, const SpaceND& space,
           const std::optional<std::string>& output) {
  // Determined before the save, because saving can replace the file at that path and so change the
  // inode that is compared.
  const bool clustering_on_stdout = output && is_standard_output(*output);
  if (output) clustering.save_to_file(output_path(*output));
  // Built after the save, so a save that throws leaves no summary that looks like success.
  const std::string summary = summary_line(clustering, space);
  if (clustering_on_stdout) {
    // Standard output already holds the clustering, and the summary would add a line to it that is
    // not part of the format.
    write_stderr(summary);
    return kExitSuccess;
  }
  // The summary is the command's result: failing to deliver it is a failure (a full
  // disk, a closed pipe with SIGPIPE ignored).
  if (const int code = write_stdout_checked(summary)) {
    // The clustering file, if one was asked for, is already saved at this point; only the status
    // reports the lost summary.
    report_failure(command, "Could not write the summary to standard output: " + os_error_text(code));
    return kExitFailure;
  }
  return kExitSuccess;
}

// The checks run from cheap to costly: first the parameters, which need no points, then the output
// target, and only then is the point file read and the problem checked against it.
int solve(const CommandSpec& spec, const std::string& points, const SolveSettings& settings) {
  const ClusteringProblem problem{settings.k, settings.privacy_bound,
                                  rep_intervals_of(settings.intervals, settings.k)};
  if (auto message = assert_problem_parameters(problem)) {
    report_failure(spec.name, *message);
    return kExitFailure;
  }
  // Holds a status only when the output is refused; an empty result lets the run go on.
  if (auto status = refuse_output(spec, points, settings.output)) return *status;
  const SpaceND space = read_cli_points(points, settings.header, settings.verbose != 0);
  // The solver's own check would only log the reason and fail with "Invalid problem".
  if (auto message = assert_clustering_problem(space, problem)) {
    report_failure(spec.name, *message);
    return kExitFailure;
  }

  // Starts from the solver's defaults. A thread count of 0 is not copied, so the default of that
  // field stays in force.
  OptionalParameters options;
  options.verbose = settings.verbose;
  // One thread asked for: the solver's fewest, two, of which phase 4 keeps one waiting.
  if (settings.thread_count != 0) options.thread_count = std::max<std::uint64_t>(settings.thread_count, 2);
  options.phase_2_rerun = settings.phase_2_rerun;
  options.phase_5_gonzalez = settings.phase_5_gonzalez;
  const SolveResult result =
      compute_privacy_preserving_representative_k_center(space, problem, options);
  return finish(spec.name, result.clustering, space, settings.output);
}

// Works without intervals or a ClusteringProblem, since colors do not matter for the assignment
// itself; they only appear in the summary.
int assign(const CommandSpec& spec, const std::string& points, const AssignSettings& settings) {
  if (auto status = refuse_output(spec, points, settings.output)) return *status;
  const SpaceND space = read_cli_points(points, settings.header, settings.verbose != 0);

  const std::uint64_t bound = settings.privacy_bound;
  // Every center needs L points of its own: 3 centers with L = 4 need at least 12 points.
  if (auto message = assert_enough_points(space.size(), settings.centers.size(), bound)) {
    report_failure(spec.name, *message);
    return kExitFailure;
  }
  // Here 0 is replaced by the CPU count directly, and a request for 1 is passed on unchanged,
  // unlike in solve.
  const std::size_t threads =
      settings.thread_count == 0 ? available_cpus() : static_cast<std::size_t>(settings.thread_count);
  const Clustering clustering = make_private_last(space, bound, Centers{settings.centers}, threads);
  return finish(spec.name, clustering, space, settings.output);
}

}  // namespace

// The table is indexed by color and reaches up to the largest named one. With k = 5 and only color
// 2 named as 1:3 it is {0, 5}, {0, 5}, {1, 3}; colors in the gaps get bounds that k centers cannot
// break. Without any named color it is empty.
std::vector<RepInterval> rep_intervals_of(const std::vector<NamedInterval>& named,
                                          std::uint64_t k) {
  std::uint64_t count = 0;
  for (const NamedInterval& entry : named) count = std::max(count, entry.color + 1);
  // Filled with the widest interval first, so the loop below only has to write the named colors,
  // in whatever order they were given.
  std::vector<RepInterval> intervals(count, RepInterval{0, k});
  for (const NamedInterval& entry : named) intervals[entry.color] = entry.interval;
  return intervals;
}

std::string summary_line(const Clustering& clustering, const SpaceND& space) {
  // An ordered map lists the colors in increasing order, and a color without centers has no entry.
  // Centers of colors 0, 2 and 0 give "0: 2, 2: 1".
  std::map<std::uint64_t, std::uint64_t> per_color;
  for (std::size_t j = 0; j < clustering.centers.size(); ++j) {
    ++per_color[space.color(clustering.centers.get(j, space))];
  }
  std::string text = "Radius: " + format_f32(clustering.get_radius()) + "; centers per color: ";
  bool first = true;
  for (const auto& [color, count] : per_color) {
    if (!first) text += ", ";
    first = false;
    text += std::to_string(color) + ": " + std::to_string(count);
  }
  text += '\n';
  return text;
}

// A text that cannot be delivered, for example because the disk is full, turns into a failure
// status instead of passing unnoticed.
int write_result(std::string_view text) {
  if (const int code = write_stdout_checked(text)) {
    report_failure("", "Could not write to standard output: " + os_error_text(code));
    return kExitFailure;
  }
  return kExitSuccess;
}

// Gives "lomvar solve: message", or "lomvar: message" when the command is empty, as for
// write_result, which does not know its command. The line break is added here, so messages come
// without one.
void report_failure(std::string_view command, std::string_view message) {
  std::string text = "lomvar";
  if (!command.empty()) {
    text += ' ';
    text += command;
  }
  text += ": ";
  text += message;
  text += '\n';
  write_stderr(text);
}

// Always returns the usage status, so that a caller can report and return in one statement.
int report_usage(std::string_view command, std::string_view problem, std::string_view usage) {
  report_failure(command, problem);
  // An empty command points to the help of the tool as a whole.
  std::string help = command.empty() ? "lomvar --help" : "lomvar " + std::string(command) + " --help";
  write_stderr("Usage: " + std::string(usage) + "\nTry '" + help + "' for more information.\n");
  return kExitUsage;
}

// Each handler captures `settings` by reference and writes to it during parsing, so the returned
// table must not be used after the settings are gone. A setting whose option is not given keeps
// the value it had before.
CommandSpec solve_command(SolveSettings& settings) {
  CommandSpec spec;
  spec.name = "solve";
  spec.description =
      "Solves the privacy-preserving representative k-center problem for the points of\n"
      "POINTS: chooses k of them as centers and assigns every point to a center so that\n"
      "every center serves at least L points and the number of centers of every color\n"
      "lies in its interval, keeping the radius (the largest distance from a point to\n"
      "its center) small. Writes the progress log to standard error and ends with one\n"
      "summary line: the radius and the number of centers of every color that has any.";
  spec.positionals = {{"POINTS", kPointsHelp}};
  // The order of this list is also the order of the options in the usage line and in the help.
  spec.options = {
      {.short_name = 'k',
       .value_name = "K",
       .help = "number of centers",
       .required = true,
       .handle = [&settings](std::string_view v) { return store_u64(v, settings.k); }},
      privacy_bound_option(settings.privacy_bound),
      {.name = "interval",
       .value_name = "C:A:B",
       .default_text = "none",
       .help = "color C gets between A and B centers; repeat the\n"
               "option for more colors",
       .repeatable = true,
       .handle = [&settings](std::string_view v) { return store_interval(v, settings.intervals); }},
      {.name = "threads",
       .value_name = "T",
       .default_text = "0",
       .help = "worker threads; 0 picks the number of available\n"
               "CPUs; 1 runs two, the fewest the solver uses (one\n"
               "of them waits while the other works)",
       .handle = [&settings](std::string_view v) { return store_u64(v, settings.thread_count); }},
      verbose_option(settings.verbose,
                     "progress log: 0 silent, 1 brief, 2 verbose; the\n"
                     "summary line is always printed"),
      {.name = "no-rerun",
       .default_text = "rerun",
       .help = "keep the assignment of the last phase instead of\n"
               "recomputing the private assignment for the final\n"
               "centers",
       .handle = [&settings](std::string_view) -> UsageProblem {
         // The flag switches off something that is on by default, so it stores false.
         settings.phase_2_rerun = false;
         return std::nullopt;
       }},
      {.name = "spread",
       .default_text = "off",
       .help = "spread the final centers within their clusters\n"
               "(farthest-first by color)",
       .handle = [&settings](std::string_view) -> UsageProblem {
         settings.phase_5_gonzalez = true;
         return std::nullopt;
       }},
      header_option(settings.header),
      output_option(settings.output),
  };
  spec.notes =
      "A color that --interval does not name gets the interval 0:K when it lies below the\n"
      "largest named color and no interval when it lies above; either way it is\n"
      "unconstrained. The problem statement is checked before the point file is read.\n"
      "\n"
      "Exit status: 0 on success; 1 when the problem is invalid, a file cannot be read or\n"
      "written, or the computation fails; 2 for a usage error.";
  // spec.notes is only a view, so the joined text needs storage that outlives this call. The
  // static string is built on the first call from constant text, so it does not depend on the
  // settings passed in.
  static const std::string notes = std::string(spec.notes) + std::string(kOutputNotes);
  spec.notes = notes;
  return spec;
}

// Follows the same rule as solve_command: the handlers refer to `settings`, which must outlive the
// table.
CommandSpec assign_command(AssignSettings& settings) {
  CommandSpec spec;
  spec.name = "assign";
  spec.description =
      "Computes a private assignment for the given centers: every point of POINTS goes to\n"
      "one of them so that each center serves at least L points and the radius (the\n"
      "largest distance from a point to its center) is as small as possible. Colors play\n"
      "no part. Ends with one summary line: the radius and the number of centers of every\n"
      "color that has any.";
  spec.positionals = {{"POINTS", kPointsHelp}};
  spec.options = {
      {.name = "centers",
       .value_name = "I,J,...",
       .help = "point indices of the centers (counted from 0 in\n"
               "file order), separated by commas",
       .required = true,
       .handle = [&settings](std::string_view v) -> UsageProblem {
         auto centers = parse_u64_list(v);
         if (!centers) return "expected unsigned integers separated by commas, got " + single_quoted(v);
         // Sorts a copy to bring equal indices together, while the settings keep the order the
         // user gave. "7,3,7" sorts to 3, 7, 7, and adjacent_find stops at the first 7.
         std::vector<std::uint64_t> sorted = *centers;
         std::sort(sorted.begin(), sorted.end());
         const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
         if (twice != sorted.end()) {
           return "point " + std::to_string(*twice) + " is given more than once (every center is a different point)";
         }
         // Stored only after all checks, so a rejected list leaves the settings as they were.
         settings.centers = std::move(*centers);
         return std::nullopt;
       }},
      privacy_bound_option(settings.privacy_bound),
      {.name = "threads",
       .value_name = "T",
       .default_text = "0",
       .help = "worker threads; 0 picks the number of available\n"
               "CPUs",
       .handle = [&settings](std::string_view v) { return store_u64(v, settings.thread_count); }},
      verbose_option(settings.verbose,
                     "0 silences the loading line, 1 and 2 print it; the\n"
                     "summary line is always printed"),
      header_option(settings.header),
      output_option(settings.output),
  };
  spec.notes =
      "Exit status: 0 on success; 1 when there are fewer than (number of centers) * L\n"
      "points, a file cannot be read or written, or the computation fails; 2 for a usage\n"
      "error.";
  // Static for the same reason as in solve_command: the view in the table must stay valid after
  // the return.
  static const std::string notes = std::string(spec.notes) + std::string(kOutputNotes);
  spec.notes = notes;
  return spec;
}

// Position 0 is certain to exist in the callback: the table names one positional, and run_command
// calls back only after a successful parse that was not a help request.
int solve_main(std::span<const std::string_view> args) {
  SolveSettings settings;
  const CommandSpec spec = solve_command(settings);
  return run_command(spec, args, [&](const ParsedCommand& parsed) {
    return solve(spec, parsed.positionals[0], settings);
  });
}

// The settings are declared before the table that refers to them and live until run_command has
// returned.
int assign_main(std::span<const std::string_view> args) {
  AssignSettings settings;
  const CommandSpec spec = assign_command(settings);
  return run_command(spec, args, [&](const ParsedCommand& parsed) {
    return assign(spec, parsed.positionals[0], settings);
  });
}

}  // namespace lomvar
