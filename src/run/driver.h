// The run driver: checks, announces, creates the three stages, pumps every frame through them and
// writes the console protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

// What run() checks before anything else: the paths' extensions, the input's existence,
// "--no-overwrite" and the output's folder.
Status check_run_inputs(const Args& args, const Stages& stages);
// The INFO lines a run opens with: version, engine, input and output.
void announce_run(const Args& args, EngineKind kind, std::ostream& console);
// How the run shows its progress.
ProgressView run_progress_view(const Args& args, bool console_is_terminal);

// What ties one lane of a run in lanes to the others.
struct LaneLink {
  FrameObserver& progress;        // every written frame, shared by the lanes
  const std::atomic<bool>& stop;  // another lane has failed
  uint32_t cores;                 // the lane's share of the run's cores
  // In a piece of a split run run in lanes, which of the piece's lanes this is; the run's own
  // lanes are pieces of it, and leave this empty.
  std::optional<Segment> piece_lane;
  // Called once the lane is set up and warmed, before its first frame, with its cutout writer's
  // notes (none for a mask); its failure ends the lane.
  std::function<Status(std::vector<std::string> notes)> ready;
};

// One lane: the piece `args.segment` of the run (or lane `lane.piece_lane` of that piece), written
// to `args.output` as a piece is, after run()'s checks and announcement were made for the whole
// run. Writes nothing to the console.
Status run_lane(const Args& args, const Stages& stages, const LaneLink& lane);

}  // namespace alphacut
