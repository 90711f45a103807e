// "alphacut --join OUTPUT PIECE...": one option with a value, pieces as positionals, "--" ends the
// options, -h/--help; errors in the "error: ..." form with exit 2.
#include "join/join_command.h"

#include <string_view>

#include "base/text.h"

namespace alphacut {
namespace {

// Recognises and parses the join form of the command line. The caller first asks is_join_command
// which form argv has, then parse_join_command walks it once from left to right and returns either
// filled JoinArgs or an exit with its text. Faults that make an argument unusable end the walk at
// once, while an option without its value and a lack of pieces are reported after it. Nothing here
// touches the file system.
constexpr std::string_view kJoinHelp =
    "Join the pieces of a split run (written with --segment K/N) into one video\n"
    "\n"
    "Usage: alphacut --join <OUTPUT> [--audio-from <INPUT>] <PIECE>...\n"
    "\n"
    "Arguments:\n"
    "  <PIECE>...  every piece of one run, in any order\n"
    "\n"
    "Options:\n"
    "      --join <OUTPUT>        the joined video, in the pieces' own container (.mp4 for masks\n"
    "                             and composites, .mov or .webm for cutouts)\n"
    "      --audio-from <INPUT>   for cutout and composite pieces: the input video, whose sound\n"
    "                             is written in as a whole run (of the same part) writes it;\n"
    "                             without it, the input where the pieces were made, if it is\n"
    "                             still there unchanged\n"
    "  -h, --help                 Print help\n";
constexpr std::string_view kUsage =
    "Usage: alphacut --join <OUTPUT> [--audio-from <INPUT>] <PIECE>...";

// Help text goes in the second field of CommandLineExit and error text in the third, so the second
// stays empty here.
CommandLineExit usage_error(const std::string& message) {
  return CommandLineExit{kExitUsage,
                         {},
                         "error: " + message + "\n\n" + std::string(kUsage) +
                             "\n\nFor more information, try '--help'.\n"};
}

// A value must be attached with "=" when it begins with a hyphen, as for the run's options.
bool looks_like_option(std::string_view arg) {
  // A lone "-" counts as an ordinary word, so it can be a value or a piece.
  return arg.starts_with('-') && arg != "-";
}

}  // namespace

bool is_join_command(std::span<const std::string> argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // After "--" even "--join" is a positional, so the scan must stop here.
    if (arg == "--") return false;
    if (arg == "--join" || arg.starts_with("--join=")) return true;
  }
  return false;
}

std::variant<JoinArgs, CommandLineExit> parse_join_command(std::span<const std::string> argv) {
  JoinArgs args;
  bool have_output = false;
  std::string missing;  // an option given without its value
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
    if (!options_ended) {
      const bool join = arg == "--join" || arg.starts_with("--join=");
      const bool audio = arg == "--audio-from" || arg.starts_with("--audio-from=");
      if (join || audio) {
        const std::string_view name = join ? "--join <OUTPUT>" : "--audio-from <INPUT>";
        // Both tests see an earlier use even if it had no value, so "--join --join" is reported as
        // a repeat.
        if (join ? have_output : args.audio_from.has_value()) {
          return usage_error("the argument '" + std::string(name) +
                             "' cannot be used multiple times");
        }
        std::string& field = join ? args.output : args.audio_from.emplace();
        const size_t equals = arg.find('=');
        std::string_view value;
        // Only the first "=" splits: "--join=-a=b.mp4" gives "-a=b.mp4".
        if (equals != std::string_view::npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
          // Advancing i consumes the value, which would otherwise be taken as a piece too.
          value = argv[++i];
        }
        // A missing value is reported at the end, so that a help flag after it still shows help.
        if (value.empty()) {
          // The first option lacking a value is the one named; "--join=" counts as lacking one.
          missing = missing.empty() ? std::string(name) : missing;
        }
        field = std::string(value);
        have_output = have_output || join;
        continue;
      }
    }
    // After "--" this test is off, so "-x.mp4" can be a piece.
    if (!options_ended && looks_like_option(arg)) {
      return usage_error("unexpected argument '" + display_text(arg) +
                         "' found; a join takes only the output and the pieces");
    }
    if (arg.empty()) return usage_error("a piece path must not be empty");
    args.pieces.emplace_back(arg);
  }
  if (!missing.empty()) {
    return usage_error("a value is required for '" + missing + "' but none was supplied");
  }
  // No test for the output is needed after is_join_command returned true: "--join" then precedes
  // any "--" and, starting with a hyphen, cannot be consumed as the value of --audio-from.
  if (args.pieces.empty()) {
    return usage_error("the following required arguments were not provided:\n  <PIECE>...");
  }
  return args;
}

}  // namespace alphacut
