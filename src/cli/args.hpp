// The command-line parser of the `lomvar` tool.
//
// Every command is described by one table (`CommandSpec`): its positional arguments
// and its options, each option with a long and/or short name, whether it takes a value,
// the default shown by --help, the help text and a handler that stores the value in the
// command's settings. One parser (`parse_command`) walks the arguments against such a
// table, so every command accepts the same forms and reports the same usage errors; the
// usage line and the --help text are generated from the same table and cannot drift
// from what the parser accepts.
//
// Accepted forms: `--name VALUE`, `--name=VALUE`, `-x VALUE`, `-xVALUE`, flags `--name`
// and `-x`, and `--` to end the options (everything after it is positional). An option
// that takes a value takes the next argument whatever it looks like, so `-o -file`
// writes to "-file". `-h` and `--help` anywhere before `--` ask for help and win over
// every other complaint.
//
// Values are parsed strictly: an unsigned integer is one or more decimal digits and
// nothing else (no sign, no blanks, no "0x"), and a value above 2^64 - 1 is rejected
// rather than wrapped or clamped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lomvar {

// The complaint of a failed parse or handler, one line without a trailing line break;
// absent when all is well.
using UsageProblem = std::optional<std::string>;

struct OptionSpec {
  std::string_view name = {};   // long name without "--"; empty when there is none
  char short_name = '\0';       // short name without "-"; '\0' when there is none
  std::string_view value_name = {};  // placeholder of the value ("K"); empty for a flag
  std::string_view default_text = {};  // shown by --help as "(default: ...)"; empty: none
  std::string_view help = {};   // may hold line breaks; continuation lines are indented
  bool required = false;        // the option must be given at least once
  bool repeatable = false;      // may be given several times (each call is handled)
  // Stores the value (empty for a flag). Returns what is wrong with the value; the
  // parser prefixes the option's name.
  std::function<UsageProblem(std::string_view value)> handle = {};
};

struct PositionalSpec {
  std::string_view name;  // "POINTS"
  std::string_view help;
};

struct CommandSpec {
  std::string_view name;     // "solve"
  std::string_view summary;  // one line for the tool's own --help
  std::string_view description;  // paragraph after the usage line of the command's --help
  std::vector<PositionalSpec> positionals;  // all required, in this order
  std::vector<OptionSpec> options;
  std::string_view notes;    // closing paragraph of --help; may be empty
};

struct ParsedCommand {
  bool help = false;                     // -h or --help was given; nothing was handled
  std::vector<std::string> positionals;  // as many as the command has on success
};

// Parses `args` (the arguments after the command name) against `command`, calling the
// handlers of the options in argument order. On a problem the handlers called so far
// may have stored values; the caller then discards its settings.
UsageProblem parse_command(const CommandSpec& command, std::span<const std::string_view> args,
                           ParsedCommand& parsed);

// "-k", "--threads" or "-o/--output": how messages name an option.
std::string option_label(const OptionSpec& option);

// "lomvar solve POINTS -k K [--privacy-bound L] [--interval C:A:B]... [-o CLUSTERING]"
std::string usage_line(const CommandSpec& command);

// The full --help text of a command, ending with a line break.
std::string help_text(const CommandSpec& command);

// Strict value parsers; absent when the text is not exactly such a value.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// "4,17,2": one or more unsigned integers separated by single commas.
std::optional<std::vector<std::uint64_t>> parse_u64_list(std::string_view text);

// Handler helpers: parse an unsigned integer into `out`, complaining in the words the
// parser shows ("expected an unsigned integer, got '-3'").
UsageProblem store_u64(std::string_view text, std::uint64_t& out);

// 'text' in single quotes, the way messages show a value the user gave.
std::string single_quoted(std::string_view text);

}  // namespace lomvar
