/*
 * Turns a command's arguments into handler calls and positionals, and writes the usage and help
 * texts from the same table. parse_command looks for a help request first, then walks the
 * arguments once, finding each option in the table and passing its value to the handler. Missing
 * options and a wrong number of positionals are noticed only after that walk, when the handlers
 * have already run. Nothing is kept between calls: results go into the ParsedCommand and wherever
 * the handlers store them.
 */
#include "cli/args.hpp"

#include <cstddef>
#include <limits>

namespace lomvar {
namespace {

constexpr std::string_view kToolName = "lomvar";
// Column at which the help texts of options and arguments start.
constexpr std::size_t kHelpColumn = 28;
// Width the help rows keep to where they can.
constexpr std::size_t kHelpWidth = 80;

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// Options with only a short name have an empty long name and must be skipped; otherwise "--=5",
// whose name part is empty, would match the first of them.
const OptionSpec* find_long(const CommandSpec& command, std::string_view name) {
  for (const OptionSpec& option : command.options) {
    if (!option.name.empty() && option.name == name) return &option;
  }
  return nullptr;
}

const OptionSpec* find_short(const CommandSpec& command, char name) {
  for (const OptionSpec& option : command.options) {
    if (option.short_name != '\0' && option.short_name == name) return &option;
  }
  return nullptr;
}

// "-k K", "--interval C:A:B" or "--spread": the option as the usage line shows it,
// by its short name where it has one.
std::string usage_form(const OptionSpec& option) {
  std::string text = option.short_name != '\0' ? std::string("-") + option.short_name
                                                : "--" + std::string(option.name);
  if (!option.value_name.empty()) {
    text += ' ';
    text += option.value_name;
  }
  return text;
}

// "-o" + separator + "--output", or the one name the option has.
std::string option_names(const OptionSpec& option, std::string_view separator) {
  std::string text;
  if (option.short_name != '\0') {
    text += '-';
    text += option.short_name;
    if (!option.name.empty()) text += separator;
  }
  if (!option.name.empty()) {
    text += "--";
    text += option.name;
  }
  return text;
}

// "-o, --output CLUSTERING": the option as the --help table shows it.
std::string help_form(const OptionSpec& option) {
  std::string text = option_names(option, ", ");
  if (!option.value_name.empty()) {
    text += ' ';
    text += option.value_name;
  }
  return text;
}

// The text column starts at 28 and at least two blanks must separate it from the left part, so a
// left part of more than 24 characters gets a line of its own. "-o, --output CLUSTERING" has 23
// and still fits on one line.
void append_help_row(std::string& text, const std::string& left, std::string_view help) {
  std::string row = "  " + left;
  if (row.size() + 2 > kHelpColumn) {
    row += '\n';
    row.append(kHelpColumn, ' ');
  } else {
    row.append(kHelpColumn - row.size(), ' ');
  }
  // Continuation lines of a help text line up under its first line.
  for (const char c : help) {
    row += c;
    if (c == '\n') row.append(kHelpColumn, ' ');
  }
  row += '\n';
  text += row;
}

}  // namespace

std::string option_label(const OptionSpec& option) { return option_names(option, "/"); }

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

// Leading zeros are accepted, so "007" gives 7.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value =
    // 1844674407370955161 a digit 5 still passes and gives exactly 2^64 - 1; with a digit 6 the
    // limit drops to 1844674407370955160 and the text is rejected.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Every piece must be a number, so "", "4," and "4,,2" all fail on their empty piece. Without a
// comma, substr takes the whole rest and the loop ends there.
std::optional<std::vector<std::uint64_t>> parse_u64_list(std::string_view text) {
  std::vector<std::uint64_t> values;
  while (true) {
    const std::size_t comma = text.find(',');
    const auto value = parse_u64(text.substr(0, comma));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

// Leaves `out` untouched when the text is rejected.
UsageProblem store_u64(std::string_view text, std::uint64_t& out) {
  const auto value = parse_u64(text);
  if (!value) return "expected an unsigned integer, got " + single_quoted(text);
  out = *value;
  return std::nullopt;
}

UsageProblem parse_command(const CommandSpec& command, std::span<const std::string_view> args,
                           ParsedCommand& parsed) {
  parsed = ParsedCommand{};
  // This scan does not know which arguments are option values, so "-o -h" asks for help too. It
  // runs before any handler, so a help request stores nothing.
  for (const std::string_view arg : args) {
    if (arg == "--") break;
    if (is_help(arg)) {
      parsed.help = true;
      return std::nullopt;
    }
  }

  // Times each option was seen, by its position in the table.
  std::vector<std::size_t> seen(command.options.size(), 0);
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" is shorter than two characters and so counts as a positional, which lets it stand
    // for standard input.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      parsed.positionals.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }

    const OptionSpec* option = nullptr;
    std::optional<std::string_view> attached;  // a value inside the same argument
    if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      // Splits at the first '=', so "--output=a=b" has the value "a=b". "--output=" attaches an
      // empty value, which is not the same as having none: the next argument is not consumed.
      const std::size_t equals = name.find('=');
      if (equals != std::string_view::npos) {
        attached = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
      option = find_long(command, name);
      if (option == nullptr) return "unknown option " + single_quoted("--" + std::string(name));
    } else {
      option = find_short(command, arg[1]);
      if (option == nullptr) return "unknown option " + single_quoted(arg.substr(0, 2));
      // Everything after the letter is the value, so "-k=5" passes "=5" and short flags cannot be
      // bundled.
      if (arg.size() > 2) attached = arg.substr(2);
    }

    const std::string label = option_label(*option);
    std::string_view value;
    if (option->value_name.empty()) {
      if (attached) return "option " + label + " takes no value";
    } else if (attached) {
      value = *attached;
    } else if (i + 1 < args.size()) {
      // Moves the index past the value so that the loop does not read it again as an option or a
      // positional.
      value = args[++i];
    } else {
      return "option " + label + " needs a value (" + std::string(option->value_name) + ")";
    }

    // The find functions return pointers into command.options, so the difference is the option's
    // position in the table.
    std::size_t& count = seen[static_cast<std::size_t>(option - command.options.data())];
    // Checked before the handler runs, so a repeated option cannot overwrite the first value.
    if (count > 0 && !option->repeatable) return "option " + label + " is given more than once";
    ++count;
    if (auto problem = option->handle(value)) return "option " + label + ": " + *problem;
  }

  for (std::size_t j = 0; j < command.options.size(); ++j) {
    if (command.options[j].required && seen[j] == 0) {
      return "missing option " + usage_form(command.options[j]);
    }
  }
  // The number of positionals given is also the index of the first missing one: with none given,
  // the message names entry 0.
  if (parsed.positionals.size() < command.positionals.size()) {
    return "missing argument " +
           std::string(command.positionals[parsed.positionals.size()].name);
  }
  if (parsed.positionals.size() > command.positionals.size()) {
    return "unexpected argument " + single_quoted(parsed.positionals[command.positionals.size()]);
  }
  return std::nullopt;
}

std::string usage_line(const CommandSpec& command) {
  std::string text(kToolName);
  text += ' ';
  text += command.name;
  for (const PositionalSpec& positional : command.positionals) {
    text += ' ';
    text += positional.name;
  }
  for (const OptionSpec& option : command.options) {
    text += ' ';
    if (option.required) {
      text += usage_form(option);
    } else {
      text += '[' + usage_form(option) + ']';
    }
    if (option.repeatable) text += "...";
  }
  return text;
}

std::string help_text(const CommandSpec& command) {
  std::string text = "Usage: " + usage_line(command) + "\n\n";
  text += command.description;
  text += "\n\nArguments:\n";
  for (const PositionalSpec& positional : command.positionals) {
    append_help_row(text, std::string(positional.name), positional.help);
  }
  text += "\nOptions:\n";
  for (const OptionSpec& option : command.options) {
    std::string help(option.help);
    std::string note;
    // A required option shows "(required)" even if it also has a default text.
    if (option.required) {
      note = "(required)";
    } else if (!option.default_text.empty()) {
      note = "(default: " + std::string(option.default_text) + ")";
    }
    if (!note.empty()) {
      // Length of the last help line; without a line break rfind gives npos, and npos + 1 wraps to
      // 0, so the whole text counts. The note joins that line if it ends by column 80: "number of
      // centers" with "(required)" needs 28 + 17 + 1 + 10 = 56 and stays.
      const std::size_t last_line = help.size() - (help.rfind('\n') + 1);
      help += kHelpColumn + last_line + 1 + note.size() > kHelpWidth ? '\n' : ' ';
      help += note;
    }
    append_help_row(text, help_form(option), help);
  }
  // Added by hand because the parser handles help itself, outside the option table.
  append_help_row(text, "-h, --help", "show this help and exit");
  if (!command.notes.empty()) {
    text += '\n';
    text += command.notes;
    text += '\n';
  }
  return text;
}

}  // namespace lomvar
