// Process entry: parse the command line, run, report. Exit 0 after DONE or help, 1 after an error
// report, 2 for a command-line error.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "args.h"
#include "driver.h"
#include "error_report.h"
#include "stage_wiring.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

void write_text(std::ostream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The model's large intermediate tensors are allocated and freed on every run. By default each is
// a fresh mapping whose pages are faulted in and zeroed again every frame, which costs more than
// the run's arithmetic; kept in the heap and never handed back, the same memory is reused.
void keep_large_blocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  // One arena for every thread: a frame buffer filled on a worker and freed on the main thread
  // otherwise churned a worker's arena, whose freed pages went back to the system and were faulted
  // in again for the next frame.
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  keep_large_blocks();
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
  const auto status = alphacut::run(args, alphacut::default_stages(args), std::cerr, clock);
  if (!status) {
    write_text(std::cerr, alphacut::format_error_report(status.error()));
    return kExitFailure;
  }
  return kExitSuccess;
}
