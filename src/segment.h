// One piece of a run split over several processes: the input's frames, in the order the decoder
// delivers them, cut into N runs of consecutive frames whose counts differ by at most one. Every
// piece works its boundaries out from the input's frame count alone, so pieces agree without
// talking to each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "base/error.h"
#include "piece_note.h"
#include "stages.h"

namespace alphacut {

// Parses "K/N" (plain decimal, 1 <= K <= N). The error is the reason a usage error shows.
Result<Segment> parse_segment(std::string_view text);

// Piece K of N over `frame_count` frames: [floor((K-1)F/N), floor(KF/N)). Fails when there are
// fewer frames than pieces, naming both counts.
Result<SegmentFrames> segment_frames(Segment segment, uint64_t frame_count);

// How many frames before a piece's first are run through the model to settle its recurrent state:
// one second's worth at the input's average rate (frame count over duration), rounded up, or 0
// when the duration is unknown.
uint64_t warm_up_frame_count(uint64_t frame_count, std::optional<MediaTimestamp> duration);

// Reads a decoder from its start and hands out, first, the warm-up frames before the piece (the
// frames before them are decoded and dropped) and then, as a VideoDecoder, the piece's own frames
// with their times unchanged. The last piece runs to the end of the input, so a frame the count
// missed is never lost. After the piece's last frame it reads one frame more, whose time is where
// the piece ends (`next_time`).
class SegmentReader final : public VideoDecoder {
 public:
  SegmentReader(VideoDecoder& source, SegmentFrames frames, uint64_t warm_up, bool last_piece);

  // The next warm-up frame, or std::nullopt once the piece's first frame is next. Fails with the
  // source's error, or when the input ends before the piece's first frame.
  Result<std::optional<VideoFrame>> next_warm_up_frame();

  // The source's duration: the end of the last piece.
  std::optional<MediaTimestamp> duration() const override { return source_.duration(); }
  Result<std::optional<VideoFrame>> next_frame() override;

  // The time of the frame that follows the piece's last; absent for the last piece and before the
  // piece has been read to its end.
  std::optional<MediaTimestamp> next_time() const { return next_time_; }

 private:
  Result<std::optional<VideoFrame>> read();
  std::unexpected<Error> fail_short() const;
  VideoFrame on_first_clock(VideoFrame frame) const;

  VideoDecoder& source_;
  SegmentFrames frames_;
  uint64_t warm_up_start_;
  bool last_piece_;
  uint64_t position_ = 0;  // index of the next frame the source gives
  bool ended_ = false;
  std::optional<MediaTimestamp> next_time_;
  std::optional<int32_t> first_timescale_;  // the clock of the input's first frame
};

// What a piece run needs to know before its first frame: its frames, its note and how many frames
// warm the model before it.
struct PiecePlan {
  PieceNote note;
  uint64_t warm_up = 0;
  bool last = false;
};

// Counts the input's frames, splits them, and identifies the input and the model for the note.
// Fails when the input has fewer frames than pieces, or a file cannot be read.
Result<PiecePlan> plan_piece(const Args& args, const Stages& stages,
                             std::optional<MediaTimestamp> duration);

// Runs the warm-up frames of `reader` through `engine` (its cutout operation when `cutout` is
// set) and drops the results, so that the recurrent state is settled at the piece's first frame.
Status warm_up_segment(SegmentReader& reader, SegmentationEngine& engine, bool cutout);

}  // namespace alphacut
