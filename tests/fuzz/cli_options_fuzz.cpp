// libFuzzer target: the option parser of the command-line tool on arbitrary arguments.
//
// The input is split at NUL bytes into arguments; the first byte picks the command
// (solve or assign). Every argument list must parse or be refused with a usage problem;
// the help text and usage line of the command are generated as well. Nothing is run and
// no file is opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"

namespace {

template <class Settings>
void parse(lomvar::CommandSpec (*make)(Settings&), std::span<const std::string_view> args) {
  Settings settings;
  const lomvar::CommandSpec spec = make(settings);
  lomvar::ParsedCommand parsed;
  const lomvar::UsageProblem problem = lomvar::parse_command(spec, args, parsed);
  if (problem) {
    // Something to report. (It may span lines: it quotes the value given, which may hold
    // a line break.)
    if (problem->empty()) std::abort();
    return;
  }
  if (!parsed.help && parsed.positionals.size() != spec.positionals.size()) std::abort();
  if (lomvar::usage_line(spec).empty() || lomvar::help_text(spec).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start <= text.size() && args.size() < 64;) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (data[0] % 2 == 0) {
    parse(lomvar::solve_command, args);
  } else {
    parse(lomvar::assign_command, args);
  }
  return 0;
}
