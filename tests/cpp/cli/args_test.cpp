/*
 * Checks how command-line text becomes numbers, lists and settings, and which problem is reported
 * when it cannot. The number parsers are tested alone from tables of texts. The general command
 * parser is then driven through a toy command whose handlers record what they were given, and the
 * solve and assign commands are parsed into their settings objects. A parse that succeeds returns
 * no problem, so a test compares either with nullopt or with the text of the message.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"

namespace lomvar {
namespace {

// The whole text must be digits: signs, blanks, prefixes and exponents are refused, not skipped or
// read in part. Leading zeros are fine, so "007" gives 7.
TEST(ParseU64, AcceptsExactlyDecimalDigitsWithinRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The texts above the range overflow at different steps of a digit-by-digit reading: the one
  // ending in 616 only when its last digit is added, the next two already when the value so far is
  // multiplied by ten.
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},  // one above the range
      {"99999999999999999999", std::nullopt},
      {"184467440737095516150", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64(c.text), c.value) << "text '" << c.text << "'";
  }
}

// One bad item refuses the whole list: "1,18446744073709551616" gives no value, not {1}. Empty
// items are refused at the start, in the middle and at the end, while order and repeats are kept.
TEST(ParseU64List, NeedsOneOrMoreValuesSeparatedBySingleCommas) {
  using List = std::vector<std::uint64_t>;
  const struct {
    std::string_view text;
    std::optional<List> values;
  } cases[] = {
      {"4,17,2", List{4, 17, 2}},
      {"5", List{5}},
      {"3,3", List{3, 3}},  // duplicates are the computation's concern
      {"", std::nullopt},
      {",", std::nullopt},
      {"1,", std::nullopt},
      {",1", std::nullopt},
      {"1,,2", std::nullopt},
      {"1, 2", std::nullopt},
      {"1;2", std::nullopt},
      {"1,-2", std::nullopt},
      {"1,18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64_list(c.text), c.values) << "text '" << c.text << "'";
  }
}

// A small command with one option of every kind, recording what the handlers saw.
struct Toy {
  // The handlers write here, so an untouched field also shows that its handler stored nothing.
  std::uint64_t count = 0;
  std::vector<std::string> names;
  bool flag = false;
  std::optional<std::string> out;

  // The handlers capture `this`, so the Toy must stay alive and in place for as long as the
  // returned command is used.
  CommandSpec spec() {
    CommandSpec command;
    command.name = "toy";
    command.description = "A toy.";
    command.positionals = {{"INPUT", "the input"}};
    // The options differ on purpose: count has a long and a short name and is required, name is
    // long only and repeatable, and out is short only. The flag has no value name, and the tests
    // below expect it to refuse a value.
    command.options = {
        {.name = "count",
         .short_name = 'n',
         .value_name = "N",
         .help = "a count",
         .required = true,
         .handle = [this](std::string_view v) { return store_u64(v, count); }},
        {.name = "name",
         .value_name = "S",
         .default_text = "none",
         .help = "a name",
         .repeatable = true,
         .handle = [this](std::string_view v) -> UsageProblem {
           // A handler returns only its own words; the parser is expected to put "option --name: "
           // in front of them.
           if (v == "bad") return "bad name";
           names.emplace_back(v);
           return std::nullopt;
         }},
        {.name = "flag",
         .default_text = "off",
         .help = "a flag",
         .handle = [this](std::string_view) -> UsageProblem {
           flag = true;
           return std::nullopt;
         }},
        {.short_name = 'o',
         .value_name = "FILE",
         .help = "an output",
         .handle = [this](std::string_view v) -> UsageProblem {
           out = std::string(v);
           return std::nullopt;
         }},
    };
    return command;
  }
};

// The command ends with this call, but its handlers have written to the caller's toy, which can be
// checked afterwards.
UsageProblem parse_toy(Toy& toy, std::vector<std::string_view> args, ParsedCommand& parsed) {
  const CommandSpec command = toy.spec();
  return parse_command(command, args, parsed);
}

TEST(ParseCommand, AcceptsEveryValueFormAndKeepsArgumentOrder) {
  // Every spelling must give the same result: the option before or after INPUT, and its value as
  // the next argument, after "=" or joined to the short letter.
  const std::vector<std::vector<std::string_view>> forms = {
      {"in", "--count", "5"},  {"--count=5", "in"}, {"-n5", "in"},
      {"-n", "5", "in"},       {"in", "-n", "5"},
  };
  for (const auto& args : forms) {
    Toy toy;
    ParsedCommand parsed;
    EXPECT_EQ(parse_toy(toy, args, parsed), std::nullopt) << args[0];
    EXPECT_EQ(toy.count, 5u);
    EXPECT_EQ(parsed.positionals, std::vector<std::string>{"in"});
    EXPECT_FALSE(parsed.help);
  }

  Toy toy;
  ParsedCommand parsed;
  // "--name=" passes an empty value, which is not the same as passing none, so a third, empty name
  // is stored. The "--count" after "--" is plain text and therefore neither needs a value nor
  // counts as a repeat of -n.
  ASSERT_EQ(parse_toy(toy,
                      {"-n", "1", "--name", "a", "--flag", "--name=b", "-o", "-dash", "--name=",
                       "--", "--count"},
                      parsed),
            std::nullopt);
  EXPECT_EQ(toy.names, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(toy.flag);
  EXPECT_EQ(toy.out, "-dash");  // a value is taken whatever it looks like
  EXPECT_EQ(parsed.positionals, std::vector<std::string>{"--count"});  // after "--"
}

TEST(ParseCommand, ReportsEachUsageProblemInOneLine) {
  // Each row holds a single mistake and is otherwise valid, so no other problem can be the one
  // reported. "--count 2" after "-n 1" is a repeat because both names mean one option, and "-1"
  // after -n is taken as its value and then refused as a number.
  const struct {
    std::vector<std::string_view> args;
    std::string_view problem;
  } cases[] = {
      {{"in", "-n", "1", "--what"}, "unknown option '--what'"},
      {{"in", "-n", "1", "--what=3"}, "unknown option '--what'"},
      {{"in", "-n", "1", "-x"}, "unknown option '-x'"},
      {{"in", "-n", "1", "--flag=1"}, "option --flag takes no value"},
      {{"in", "-n"}, "option -n/--count needs a value (N)"},
      {{"in", "-n", "1", "--count", "2"}, "option -n/--count is given more than once"},
      {{"in", "-n", "-1"}, "option -n/--count: expected an unsigned integer, got '-1'"},
      {{"in", "-n", ""}, "option -n/--count: expected an unsigned integer, got ''"},
      {{"in", "-n", "1", "--name", "bad"}, "option --name: bad name"},
      {{"in"}, "missing option -n N"},
      {{"-n", "1"}, "missing argument INPUT"},
      {{"in", "-n", "1", "more"}, "unexpected argument 'more'"},
      {{"in", "-n", "1", "--", "-n"}, "unexpected argument '-n'"},
  };
  for (const auto& c : cases) {
    Toy toy;
    ParsedCommand parsed;
    // The full text is compared, so a change of wording in a message must be made here too.
    EXPECT_EQ(parse_toy(toy, c.args, parsed), std::string(c.problem)) << c.problem;
  }
}

TEST(ParseCommand, HelpWinsOverEveryOtherProblemBeforeTheEndOfOptions) {
  // The first list is spelled out because the element type of the braced list is deduced from it.
  // Each row has another problem as well: a missing INPUT, an unknown option or a value that is no
  // number.
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"--help"}, {"--what", "-h"}, {"-n", "x", "--help"}}) {
    Toy toy;
    ParsedCommand parsed;
    EXPECT_EQ(parse_toy(toy, args, parsed), std::nullopt);
    EXPECT_TRUE(parsed.help);
    EXPECT_EQ(toy.count, 0u);  // nothing was handled
  }
  Toy toy;
  ParsedCommand parsed;
  // Behind "--" the same word fills INPUT and asks for no help.
  EXPECT_EQ(parse_toy(toy, {"-n", "1", "--", "--help"}, parsed), std::nullopt);
  EXPECT_FALSE(parsed.help);
  EXPECT_EQ(parsed.positionals, std::vector<std::string>{"--help"});
}

TEST(HelpText, ComesFromTheTable) {
  Toy toy;
  const CommandSpec command = toy.spec();
  // A required option stands bare and an optional one in brackets, with "..." after the bracket
  // when it may be repeated. The short name is shown where there is one, so count appears as -n.
  EXPECT_EQ(usage_line(command), "lomvar toy INPUT -n N [--name S]... [--flag] [-o FILE]");
  const std::string help = help_text(command);
  // Only parts are searched for, so the spacing between them may change freely. The toy does not
  // declare "-h, --help"; help_text has to add it.
  for (const std::string_view part :
       {"Usage: lomvar toy INPUT", "A toy.", "  INPUT  ", "-n, --count N", "a count (required)",
        "--name S", "a name (default: none)", "--flag", "a flag (default: off)", "-o FILE",
        "-h, --help"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

TEST(SolveOptions, StoreEveryValueAndRejectWhatTheSolverCannotUse) {
  // (One thread is accepted: the command runs the solver's fewest, two.)
  SolveSettings settings;
  // The parser is given only the command, which must reach `settings` by itself, so `settings` has
  // to outlive it.
  const CommandSpec command = solve_command(settings);
  ParsedCommand parsed;
  const std::vector<std::string_view> args = {
      "p.csv", "-k", "20", "--privacy-bound", "3", "--interval", "2:1:4", "--interval=0:0:0",
      "--threads", "8", "--verbose", "0", "--no-rerun", "--spread", "-o", "out.txt"};
  ASSERT_EQ(parse_command(command, args, parsed), std::nullopt);
  EXPECT_EQ(settings.k, 20u);
  EXPECT_EQ(settings.privacy_bound, 3u);
  // Both spellings of --interval add an entry, in the order given and not sorted by color. "2:1:4"
  // is read as color 2 with the bounds 1 and 4.
  ASSERT_EQ(settings.intervals.size(), 2u);
  EXPECT_EQ(settings.intervals[0].color, 2u);
  EXPECT_EQ(settings.intervals[0].interval, (RepInterval{1, 4}));
  EXPECT_EQ(settings.intervals[1].color, 0u);
  EXPECT_EQ(settings.thread_count, 8u);
  EXPECT_EQ(settings.verbose, 0);
  EXPECT_FALSE(settings.phase_2_rerun);
  EXPECT_TRUE(settings.phase_5_gonzalez);
  EXPECT_EQ(settings.output, "out.txt");

  // A fresh object with only the required arguments shows the defaults. It also proves that
  // --no-rerun and --spread above really changed their fields, since both have the opposite value
  // here.
  SolveSettings defaults;
  const CommandSpec plain = solve_command(defaults);
  ASSERT_EQ(parse_command(plain, std::vector<std::string_view>{"p.csv", "-k", "1"}, parsed),
            std::nullopt);
  EXPECT_EQ(defaults.privacy_bound, 1u);
  EXPECT_EQ(defaults.thread_count, 0u);
  EXPECT_EQ(defaults.verbose, 1);
  EXPECT_TRUE(defaults.phase_2_rerun);
  EXPECT_FALSE(defaults.phase_5_gonzalez);
  EXPECT_FALSE(defaults.output);

  // The rows cover too few and too many parts, a part that is no number and an empty part. Color 1
  // is refused the second time although the two intervals differ.
  const struct {
    std::vector<std::string_view> extra;
    std::string_view problem;
  } cases[] = {
      {{"--interval", "1:2"}, "--interval: expected COLOR:LOWER:UPPER with unsigned integers"},
      {{"--interval", "1:2:3:4"}, "--interval: expected COLOR:LOWER:UPPER"},
      {{"--interval", "a:1:2"}, "--interval: expected COLOR:LOWER:UPPER"},
      {{"--interval", "1::2"}, "--interval: expected COLOR:LOWER:UPPER"},
      {{"--interval", "16777216:0:1"}, "--interval: color 16777216 is above the largest"},
      {{"--interval", "1:0:1", "--interval", "1:0:2"}, "--interval: color 1 is given more than once"},
      {{"--threads", "-1"}, "--threads: expected an unsigned integer"},
      {{"--verbose", "3"}, "--verbose: expected 0, 1 or 2, got '3'"},
      {{"-o", ""}, "-o/--output: expected a file path"},
  };
  for (const auto& c : cases) {
    SolveSettings s;
    const CommandSpec spec = solve_command(s);
    // The valid start leaves the extra arguments as the only possible cause of a problem.
    std::vector<std::string_view> all = {"p.csv", "-k", "2"};
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    const UsageProblem problem = parse_command(spec, all, parsed);
    // Must be an ASSERT, because the next line dereferences the problem.
    ASSERT_TRUE(problem.has_value()) << c.problem;
    // The rows give only a part of the message, so the text around it is not fixed by this test.
    EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
  }
}

TEST(AssignOptions, TakeACenterListAndAllowOneThread) {
  AssignSettings settings;
  const CommandSpec command = assign_command(settings);
  ParsedCommand parsed;
  // The smallest values are taken as they are: 1 thread and a privacy bound of 0.
  ASSERT_EQ(parse_command(command,
                          std::vector<std::string_view>{"p.csv", "--centers", "0,5,9", "--threads",
                                                        "1", "--privacy-bound", "0"},
                          parsed),
            std::nullopt);
  EXPECT_EQ(settings.centers, (std::vector<std::uint64_t>{0, 5, 9}));
  EXPECT_EQ(settings.thread_count, 1u);
  EXPECT_EQ(settings.privacy_bound, 0u);

  AssignSettings other;
  const CommandSpec again = assign_command(other);
  // The message quotes the whole refused list, not just the empty item in it.
  EXPECT_EQ(parse_command(again, std::vector<std::string_view>{"p.csv", "--centers", "0,,1"},
                          parsed),
            "option --centers: expected unsigned integers separated by commas, got '0,,1'");
  // The value name of the option, here "I,J,...", follows its name in the message.
  EXPECT_EQ(parse_command(again, std::vector<std::string_view>{"p.csv"}, parsed),
            "missing option --centers I,J,...");
}

TEST(RepIntervals, UnnamedColorsBelowTheLargestNamedOneAreUnconstrained) {
  EXPECT_TRUE(rep_intervals_of({}, 5).empty());
  // The result is indexed by color up to the largest named one, 2, whatever the order of the
  // input. Color 0 gets {2, 2}, color 2 gets {1, 3}, and the unnamed color 1 gets {0, 5}, where 5
  // is the second argument.
  const std::vector<NamedInterval> named = {{2, {1, 3}}, {0, {2, 2}}};
  EXPECT_EQ(rep_intervals_of(named, 5),
            (std::vector<RepInterval>{{2, 2}, {0, 5}, {1, 3}}));
}

}  // namespace
}  // namespace lomvar
