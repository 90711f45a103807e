// Process entry: parse the command line, run, report. Exit 0 after DONE or help, 1 after an error
// report, 2 for a command-line error, 130 or 143 after a run stopped by SIGINT or SIGTERM.
#include <unistd.h>

#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "app/stage_wiring.h"
#include "base/interruption.h"
#include "base/large_blocks.h"
#include "base/row_bands.h"
#include "cli/args.h"
#include "console/error_report.h"
#include "engine/engine_selection.h"
#include "join/join_command.h"
#include "join/join_pieces.h"
#include "lanes/lanes_run.h"
#include "run/driver.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
// A run stopped by a signal exits as shells report a process the signal ended.
constexpr int kExitSignalBase = 128;

void write_text(std::ostream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_exit(const alphacut::CommandLineExit& exit) {
  write_text(std::cout, exit.stdout_text);
  std::cout.flush();
  write_text(std::cerr, exit.stderr_text);
}

// The error report of a failed run. A run asked to stop by a signal may fail in whatever step
// noticed it first; it reports the stop, once, and exits with the signal's status.
int report(const alphacut::Status& status) {
  if (status) return kExitSuccess;
  if (const int signal = alphacut::interruption_signal(); signal != 0) {
    write_text(std::cerr, alphacut::format_error_report(alphacut::Error("interrupted")));
    return kExitSignalBase + signal;
  }
  write_text(std::cerr, alphacut::format_error_report(status.error()));
  return kExitFailure;
}

// "--join OUTPUT PIECE...": the pieces of a split run into one file.
int join(const std::vector<std::string>& arguments) {
  auto parsed = alphacut::parse_join_command(arguments);
  if (auto* exit = std::get_if<alphacut::CommandLineExit>(&parsed)) {
    write_exit(*exit);
    return exit->exit_code;
  }
  write_text(std::cerr, alphacut::version_info_line() + "\n");
  return report(alphacut::join_pieces(std::get<alphacut::JoinArgs>(parsed), std::cerr));
}

}  // namespace

int main(int argc, char** argv) {
  alphacut::install_interruption_handlers();
  alphacut::keep_large_heap_blocks();
  alphacut::disable_model_runtime_telemetry();
  const std::vector<std::string> arguments(argv, argv + argc);
  if (alphacut::is_join_command(arguments)) return join(arguments);
  auto parsed = alphacut::parse_command_line(arguments);
  if (auto* exit = std::get_if<alphacut::CommandLineExit>(&parsed)) {
    write_exit(*exit);
    return exit->exit_code;
  }
  // std::cerr is unbuffered: every protocol line leaves as soon as it is written.
  alphacut::SteadyClock clock;
  const auto& args = std::get<alphacut::Args>(parsed);
  if (args.threads) alphacut::limit_row_band_threads(*args.threads);
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (args.jobs) {
    return report(
        alphacut::run_in_lanes(args, alphacut::default_stages(args), std::cerr, clock, terminal));
  }
  return report(alphacut::run(args, alphacut::default_stages(args), std::cerr, clock, terminal));
}
