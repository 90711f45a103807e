// The command line: the Args record and a pure parser that either yields it or says how the
// process ends (help, usage error).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "cli/time_text.h"
#include "frame/background.h"

namespace alphacut {

// What the run writes: the matte as a mask video (the default), the cut-out subject with its own
// alpha and the input's sound, or the subject laid over a background with the sound (composite).
enum class OutputKind { Mask, Cutout, Composite };

// How progress is shown: the PROGRESS line protocol for a calling program (the default), or a
// status a person can read at a terminal.
enum class ProgressStyle { Protocol, Human };

// "--segment K/N": piece `index` (1-based) of `count` of a run split over several processes.
struct Segment {
  uint32_t index = 1;
  uint32_t count = 1;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Parses "K/N" (plain decimal, 1 <= K <= N). The error is the reason a usage error shows.
Result<Segment> parse_segment(std::string_view text);

// "--jobs <N|auto>": how many lanes (consecutive pieces run at once in this process) the run uses.
// `count` is set for a number; absent for "auto", which the run works out from the cores, the
// frame size and the number of frames.
struct Jobs {
  std::optional<uint32_t> count;
  friend bool operator==(const Jobs&, const Jobs&) = default;
};

// Parses "N" (plain decimal, N >= 1) or "auto" (any mix of upper and lower case).
Result<Jobs> parse_jobs(std::string_view text);

// Parses a "--threads" value: plain decimal, at least 1.
Result<uint32_t> parse_thread_budget(std::string_view text);

// What one run needs from the command line. Paths are the native byte strings exactly as typed.
struct Args {
  std::string input;
  std::string output;
  std::string model_path;
  std::optional<uint32_t> max_dimension;
  float downsample_ratio = 0.25f;
  // "--downsample-ratio auto": the engine works the ratio out from the size of the frames it is
  // given, and `downsample_ratio` is not used.
  bool downsample_ratio_auto = false;
  OutputKind output_kind = OutputKind::Mask;
  BackgroundChoice background;  // of a composite
  // Only this piece of the input's frames is written (with a note for joining the pieces).
  std::optional<Segment> segment;
  // "--start" and "--duration" in nanoseconds: only the input's frames in [start, start +
  // duration) are written. The start is never negative and the duration always positive; "--to"
  // gives the duration as its end less the start.
  std::optional<int64_t> start_ns;
  std::optional<int64_t> duration_ns;
  TypedPart part_as_typed;  // those options' values as typed, for messages that quote them
  ProgressStyle progress = ProgressStyle::Protocol;
  // "-n": an existing file at the output path fails the run before anything is loaded.
  bool no_overwrite = false;
  // "-q": no INFO or PROGRESS lines; the error report and DONE are written as always.
  bool quiet = false;
  // "--check": the run stops before its first frame, having written nothing.
  bool check = false;
  // "--allow-matroska": Matroska and WebM inputs (.mkv, .webm) are read too.
  bool allow_matroska = false;
  // "--jobs": absent, one lane (the run as without the option).
  std::optional<Jobs> jobs;
  // "--threads": the most cores the run uses in all; absent, those the process may run on.
  std::optional<uint32_t> threads;
};

// Exit statuses the parser ends the process with.
inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsage = 2;

// The parser's own end of the process: the text for each stream and the exit status.
struct CommandLineExit {
  int exit_code;
  std::string stdout_text;
  std::string stderr_text;
};

// Parses the process's argument list (argv[0] included). Returns the Args, or the help text
// (exit 0, stdout) or a usage error (exit 2, stderr). Writes nothing itself.
std::variant<Args, CommandLineExit> parse_command_line(std::span<const std::string> argv);

}  // namespace alphacut
