// What a piece of a split run records in its file, so that joining can tell pieces of one run from
// pieces of another: which piece it is, which frames it holds, and what made it (input, model,
// options).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/args.h"
#include "frame/media_timestamp.h"
#include "split/file_identity.h"

namespace alphacut {

// Indexes [first, end) of the input's frames.
struct SegmentFrames {
  uint64_t first = 0;
  uint64_t end = 0;
};

// The sound a run of a part of the clip keeps: from the input's time of the part's first frame,
// for the part's length (absent: to the end).
struct PartSound {
  MediaTimestamp from;
  std::optional<MediaTimestamp> length;
};

// The options of a note, read: what the join acts on. The text they were read from is what pieces
// of one run share.
struct PieceOptions {
  OutputKind kind = OutputKind::Mask;
  std::optional<std::string> background;  // a composite's: "RRGGBB", or "picture:IDENTITY"
  std::optional<int64_t> start_ns;        // a part of the clip: where it starts
  std::optional<int64_t> duration_ns;     // and how long it is
  std::optional<PartSound> sound;         // a cutout or composite piece of a part
  bool names_a_part() const { return start_ns || duration_ns; }
};

struct PieceNote {
  Segment segment;
  SegmentFrames frames;      // the last piece holds every frame from `first` to the input's end
  uint64_t frame_count = 0;  // the input's frames, as counted to split it
  std::string input;         // file_identity of the input
  std::string model;         // file_identity of the model
  std::string options;       // run_options_text, and the part's sound when it has one
  PieceOptions settings;     // `options`, read
  // Where the input was when the piece was made (absolute, the bytes as the system gave them): a
  // hint where the join may find the sound, which pieces of one run need not share.
  std::optional<std::string> input_path;
};

// The note as one line of text: "alphacut piece K/N; frames A-B of F; input ...; model ...;
// options ...[; path ...]", the path's bytes outside letters, digits and "/._-~+" written as %XX.
std::string piece_note_text(const PieceNote& note);

// Whether `text` is meant as a piece note (it starts as one), however damaged the rest.
bool looks_like_piece_note(std::string_view text);

// Reads a note written by piece_note_text, `settings` included. Fails, saying which field is
// wrong, for any other text: a malformed or unknown field, numbers out of range, frames that are
// not a non-empty range within the count, a sound window that starts before the input or is not
// positive or does not fit 64-bit times, and identities in the form of older versions, which
// covered only a file's first MiB. A note without a path (older versions, mask pieces) reads
// with `input_path` absent; a path must be non-empty and escaped as piece_note_text escapes it.
Result<PieceNote> parse_piece_note(std::string_view text);

// The options that shape a piece's pixels and file, as text: output kind, downsample ratio,
// maximum dimension, the background (with the picture's identity, `picture_identity`, when it is a
// picture), and the part of the clip when one is given.
std::string run_options_text(const Args& args, const std::string& picture_identity = {});

// The window as options text (",sound-from=TICKS/SCALE[,sound-length=TICKS/SCALE]").
std::string part_sound_text(const PartSound& sound);

}  // namespace alphacut
