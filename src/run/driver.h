// The run driver: checks, announces, creates the three stages, pumps every frame through them and
// writes the console protocol.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/args.h"
#include "console/progress.h"
#include "stages/stages.h"

namespace alphacut {

// Checks that `path` ends in .mp4 or .mov (ASCII case ignored), or, with `matroska` (an input read
// with --allow-matroska), also in .mkv or .webm. `role` ("input" or "output") is the first word of
// the error messages.
Status validate_video_extension(std::string_view path, std::string_view role,
                                bool matroska = false);

// The first INFO line: "INFO: Version {version} Arch {arch}".
std::string version_info_line();

// One whole run over `args.input`. Writes INFO, PROGRESS and DONE lines to `console_stream`, each
// as one write (with "--quiet", DONE alone), and reads `clock` for the one-second progress rule.
// The stages are released in the order engine, encoder, decoder on every path. The error report
// is the caller's to write. `console_is_terminal` chooses how "--progress human" shows itself.
Status run(const Args& args, const Stages& stages, std::ostream& console_stream, Clock& clock,
           bool console_is_terminal = false);

}  // namespace alphacut
