// Fuzzes the command-line parser: NUL-separated arguments in, and the outcome must be one the
// program allows (a complete Args, help on stdout with status 0, or a usage error on stderr with
// status 2).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "cli/args.h"
#include "fuzz_support.h"

namespace {

void require(bool condition) {
  alphacut::fuzz::require(condition, "command line outcome not allowed", "see the input");
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{"alphacut"};
  std::string current;
  for (size_t i = 0; i < size && argv.size() < 64; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) argv.push_back(current);

  const auto outcome = alphacut::parse_command_line(argv);
  if (const auto* args = std::get_if<alphacut::Args>(&outcome)) {
    require(!args->input.empty() && !args->output.empty() && !args->model_path.empty());
    return 0;
  }
  const auto& exit = std::get<alphacut::CommandLineExit>(outcome);
  if (exit.exit_code == alphacut::kExitHelp) {
    require(!exit.stdout_text.empty() && exit.stderr_text.empty());
  } else {
    require(exit.exit_code == alphacut::kExitUsage);
    require(exit.stdout_text.empty());
    require(exit.stderr_text.rfind("error: ", 0) == 0);
    require(ends_with(exit.stderr_text, "For more information, try '--help'.\n"));
  }
  return 0;
}
