// Process entry: parse the command line, run, report. Exit 0 after DONE or help, 1 after an error
// report, 2 for a command-line error.
#include <unistd.h>

#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "args.h"
#include "base/large_blocks.h"
#include "driver.h"
#include "engine/engine_selection.h"
#include "error_report.h"
#include "stage_wiring.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

void write_text(std::ostream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  alphacut::keep_large_heap_blocks();
  alphacut::disable_model_runtime_telemetry();
  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = alphacut::parse_command_line(arguments);
  if (auto* exit = std::get_if<alphacut::CommandLineExit>(&parsed)) {
    write_text(std::cout, exit->stdout_text);
    std::cout.flush();
    write_text(std::cerr, exit->stderr_text);
    return exit->exit_code;
  }
  // std::cerr is unbuffered: every protocol line leaves as soon as it is written.
  alphacut::SteadyClock clock;
  const auto& args = std::get<alphacut::Args>(parsed);
  const auto status = alphacut::run(args, alphacut::default_stages(args), std::cerr, clock,
                                    ::isatty(STDERR_FILENO) == 1);
  if (!status) {
    write_text(std::cerr, alphacut::format_error_report(status.error()));
    return kExitFailure;
  }
  return kExitSuccess;
}
