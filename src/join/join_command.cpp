// "alphacut --join OUTPUT PIECE...": one option with a value, pieces as positionals, "--" ends the
// options, -h/--help; errors in the "error: ..." form with exit 2.
#include "join/join_command.h"

#include <string_view>

#include "base/text.h"

namespace alphacut {
namespace {

constexpr std::string_view kJoinHelp =
    "Join the pieces of a split run (written with --segment K/N) into one video\n"
    "\n"
    "Usage: alphacut --join <OUTPUT> <PIECE>...\n"
    "\n"
    "Arguments:\n"
    "  <PIECE>...  every piece of one run, in any order\n"
    "\n"
    "Options:\n"
    "      --join <OUTPUT>  the joined video; its extension is the pieces' own (.mp4 for masks)\n"
    "  -h, --help           Print help\n";
constexpr std::string_view kUsage = "Usage: alphacut --join <OUTPUT> <PIECE>...";

CommandLineExit usage_error(const std::string& message) {
  return CommandLineExit{kExitUsage,
                         {},
                         "error: " + message + "\n\n" + std::string(kUsage) +
                             "\n\nFor more information, try '--help'.\n"};
}

// A value must be attached with "=" when it begins with a hyphen, as for the run's options.
bool looks_like_option(std::string_view arg) {
  return arg.starts_with('-') && arg != "-";
}

}  // namespace

bool is_join_command(std::span<const std::string> argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--join" || arg.starts_with("--join=")) return true;
  }
  return false;
}

std::variant<JoinArgs, CommandLineExit> parse_join_command(std::span<const std::string> argv) {
  JoinArgs args;
  bool have_output = false;
  bool options_ended = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (!options_ended && (arg == "-h" || arg == "--help")) {
      return CommandLineExit{kExitHelp, std::string(kJoinHelp), {}};
    }
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && (arg == "--join" || arg.starts_with("--join="))) {
      if (have_output) {
        return usage_error("the argument '--join <OUTPUT>' cannot be used multiple times");
      }
      std::string_view value;
      if (arg.size() > 6) {
        value = arg.substr(7);
      } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
        value = argv[++i];
      }
      // Reported at the end, so that a help flag after it still shows the help.
      args.output = std::string(value);
      have_output = true;
      continue;
    }
    if (!options_ended && looks_like_option(arg)) {
      return usage_error("unexpected argument '" + display_text(arg) +
                         "' found; a join takes only the output and the pieces");
    }
    if (arg.empty()) return usage_error("a piece path must not be empty");
    args.pieces.emplace_back(arg);
  }
  if (args.output.empty()) {
    return usage_error("a value is required for '--join <OUTPUT>' but none was supplied");
  }
  if (args.pieces.empty()) {
    return usage_error("the following required arguments were not provided:\n  <PIECE>...");
  }
  return args;
}

}  // namespace alphacut
