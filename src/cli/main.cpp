// The `lomvar` command-line tool: picks the command named by the first argument and
// hands it the rest.
#include <signal.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "utilities/file_write.hpp"

#ifndef LOMVAR_VERSION
#error "LOMVAR_VERSION must be defined by the build"
#endif

namespace {

struct ToolCommand {
  std::string_view name;
  std::string_view summary;  // one line for the tool's --help
  int (*main)(std::span<const std::string_view> args);
};

constexpr ToolCommand kCommands[] = {
    {"solve", "choose centers and a private, representative assignment", lomvar::solve_main},
    {"assign", "compute a private assignment for given centers", lomvar::assign_main},
};

constexpr std::string_view kUsage = "lomvar COMMAND [OPTIONS] | lomvar --help | lomvar --version";

std::string tool_help() {
  std::string text = "Usage: ";
  text += kUsage;
  text +=
      "\n\nPrivacy-preserving representative k-center clustering of the points in a point\n"
      "file (one point per line: comma-separated coordinates, the color label last).\n"
      "\nCommands:\n";
  for (const ToolCommand& command : kCommands) {
    std::string row = "  " + std::string(command.name);
    row.append(12 - row.size(), ' ');
    text += row;
    text += command.summary;
    text += '\n';
  }
  text +=
      "\nOptions:\n"
      "  -h, --help  show this help and exit\n"
      "  --version   print the version and exit\n"
      "\nRun 'lomvar COMMAND --help' for the options of a command.\n"
      "\nExit status: 0 on success; 1 when the problem is invalid, a file cannot be read\n"
      "or written, or the computation fails; 2 for a usage error. Results go to standard\n"
      "output, the log and every message to standard error.\n";
  return text;
}

// A terminating signal removes the temporary clustering file being written, if any, and
// then ends the process as the signal would have (SA_RESETHAND restored the default
// action; the raised signal is delivered when the handler returns). An existing target is
// untouched: it is only ever replaced by a rename.
extern "C" void end_on_signal(int signal) {
  lomvar::remove_pending_temporary();
  ::raise(signal);
}

// Signals the caller chose to ignore (nohup, a background job) stay ignored.
void install_signal_handlers() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = end_on_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return lomvar::report_usage("", "missing command", kUsage);

  const std::string_view first = args[0];
  if (first == "-h" || first == "--help") return lomvar::write_result(tool_help());
  if (first == "--version") return lomvar::write_result(std::string("lomvar ") + LOMVAR_VERSION + "\n");
  for (const ToolCommand& command : kCommands) {
    if (command.name == first) return command.main(std::span(args).subspan(1));
  }
  const std::string what = first.starts_with("-") ? "unknown option '" : "unknown command '";
  return lomvar::report_usage("", what + std::string(first) + "'", kUsage);
}
