// What a piece of a split run records in its file, so that joining can tell pieces of one run from
// pieces of another: which piece it is, which frames it holds, and what made it (input, model,
// options).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "base/error.h"
#include "frame/media_timestamp.h"

namespace alphacut {

// Indexes [first, end) of the input's frames.
struct SegmentFrames {
  uint64_t first = 0;
  uint64_t end = 0;
};

struct PieceNote {
  Segment segment;
  SegmentFrames frames;      // the last piece holds every frame from `first` to the input's end
  uint64_t frame_count = 0;  // the input's frames, as counted to split it
  std::string input;         // file_identity of the input
  std::string model;         // file_identity of the model
  std::string options;       // run_options_text
};

// The note as one line of text: "alphacut piece K/N; frames A-B of F; input ...; model ...;
// options ...".
std::string piece_note_text(const PieceNote& note);

// Reads a note written by piece_note_text; fails for any other text.
Result<PieceNote> parse_piece_note(std::string_view text);

// A file's identity that survives copying: its length and a hash of its first MiB, as
// "LENGTH:HASH". Fails with the OS error when the file cannot be read.
Result<std::string> file_identity(const std::string& path);

// The options that shape a piece's pixels and file, as text: output kind, downsample ratio,
// maximum dimension, and the part of the clip when one is given.
std::string run_options_text(const Args& args);

// Whether a note's options name a part of the clip.
bool options_name_a_part(std::string_view options);

// The sound a run of a part of the clip keeps: from the input's time of the part's first frame,
// for the part's length (absent: to the end).
struct PartSound {
  MediaTimestamp from;
  std::optional<MediaTimestamp> length;
};

// The window as options text (",sound-from=TICKS/SCALE[,sound-length=TICKS/SCALE]"), and read back
// from a note's options; absent when they hold none or a malformed one.
std::string part_sound_text(const PartSound& sound);
std::optional<PartSound> parse_part_sound(std::string_view options);

}  // namespace alphacut
