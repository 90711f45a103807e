// The second form of the command line: "alphacut --join OUTPUT PIECE...", which joins the pieces
// of a split run into one file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/args.h"

namespace alphacut {

struct JoinArgs {
  std::string output;
  std::vector<std::string> pieces;  // in any order
  // Cutout pieces carry no sound: the input whose sound the joined file takes, as a whole run's.
  std::optional<std::string> audio_from;
};

// True when the command line asks for a join: "--join" (or "--join=...") among the options.
bool is_join_command(std::span<const std::string> argv);

// Parses a join command line (argv[0] included). Returns the JoinArgs, or help (exit 0) or a usage
// error (exit 2) in the parser's usual form.
std::variant<JoinArgs, CommandLineExit> parse_join_command(std::span<const std::string> argv);

}  // namespace alphacut
