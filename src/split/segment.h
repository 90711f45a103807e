// One piece of a run split over several processes: the input's frames, in the order the decoder
// delivers them, cut into N runs of consecutive frames whose counts differ by at most one. Every
// piece works its boundaries out from the input's frame count alone, so pieces agree without
// talking to each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/args.h"
#include "split/piece_note.h"
#include "split/time_range.h"
#include "stages/stages.h"

namespace alphacut {

// Piece K of N over `frame_count` frames: [floor((K-1)F/N), floor(KF/N)). Fails when there are
// fewer frames than pieces, naming both counts.
Result<SegmentFrames> segment_frames(Segment segment, uint64_t frame_count);

// Where a piece lies among the input's frames (indexes in presentation order): its own frames,
// the first of the frames before it that warm the model, and, for a piece of a part of the clip,
// the part's first frame, which the piece's times count from. `reading` is what the piece reads as
// a part of the clip would be read (seeking near its start): the user's part, or, for a piece of
// the whole input, the input from just before the piece's first frame. The reading's warm-up
// frames start at index `reading_first` and its own frames at `reading_origin`.
struct PieceSpan {
  SegmentFrames frames;
  uint64_t warm_up_first = 0;      // frames [warm_up_first, frames.first) warm the model
  std::optional<uint64_t> origin;  // absent: the piece keeps the input's own times
  bool to_input_end = false;       // the last piece of a run that reaches the input's end
  TimeRange reading;
  uint64_t reading_first = 0;
  uint64_t reading_origin = 0;
};

// Splits the input's frames, or those of a part of it, into `segment.count` pieces and places
// piece `segment.index`. The frames warming a piece are those less than one second before its
// first frame; a part's first piece is warmed as the part is (the frames from one second before
// the part's start). With `lane`, the piece's frames are split again the same way and lane
// `lane.index` placed: the first lane warmed as the piece is, the others as any piece. Fails when
// there are fewer frames than pieces (or lanes), or no frame in the part.
Result<PieceSpan> place_piece(Segment segment, const FrameTimes& times,
                              const std::optional<TimeRange>& range,
                              std::optional<Segment> lane = std::nullopt);

// Reads the piece's `reading` through a RangeReader (which seeks near its start, as a run of a
// part does) and hands out, first, the warm-up frames before the piece and then, as a
// VideoDecoder, the piece's own frames: with their times unchanged, or counted from the part's
// first frame in a piece of a part. Frames are told apart by their place in the reading, never by
// their times. A piece that reaches the input's end reads to it, so a frame the count missed is
// never lost. After the piece's last frame it reads one frame more, whose time is where the piece
// ends (`next_time`). Reading fails when the frames end before the piece's last (the decoder's
// frames are not those the container's table counts), so a piece never holds fewer than its note.
class SegmentReader final : public VideoDecoder {
 public:
  SegmentReader(VideoDecoder& source, PieceSpan span, std::optional<MediaTimestamp> input_duration);

  // The next warm-up frame, or std::nullopt once the piece's first frame is next. Fails with the
  // source's error, or when the input ends before the piece's first frame.
  Result<std::optional<VideoFrame>> next_warm_up_frame();

  // The source's duration: the end of the last piece.
  std::optional<MediaTimestamp> duration() const override { return source_.duration(); }
  Result<std::optional<VideoFrame>> next_frame() override;

  // The time of the frame that follows the piece's last, on the piece's clock; absent for a piece
  // that reaches the input's end and before the piece has been read to its end.
  std::optional<MediaTimestamp> next_time() const { return next_time_; }
  // The input's first frame's time and the part's first frame's, once read.
  std::optional<MediaTimestamp> input_start() const { return reading_.input_start(); }
  std::optional<MediaTimestamp> origin_time() const { return reading_.first_frame_time(); }

 private:
  Result<std::optional<VideoFrame>> read_warm_up();
  Result<std::optional<VideoFrame>> read_part();
  std::unexpected<Error> fail_short() const;
  std::unexpected<Error> fail_cut_short(uint64_t at) const;
  VideoFrame on_first_clock(VideoFrame frame) const;

  VideoDecoder& source_;
  PieceSpan span_;
  RangeReader reading_;
  bool opened_ = false;
  bool in_part_ = false;   // the reading's warm-up is over
  uint64_t position_ = 0;  // index of the next frame the reading gives
  bool ended_ = false;
  std::optional<MediaTimestamp> next_time_;
};

// What a piece run needs to know before its first frame: where it lies and its note.
struct PiecePlan {
  PieceNote note;
  PieceSpan span;
  bool last = false;
  // For the piece's progress, from the input's frame times, in seconds: its first frame's offset
  // from the first frame of its clock (the input's, or the part's), and, for a piece before the
  // last, its length to the next piece's first frame.
  double first_offset_seconds = 0;
  std::optional<double> length_seconds;
};

// Reads the input's frame times, splits them (or those of `range`), and identifies the input and
// the model for the note. Fails when the input has fewer frames than pieces, when the piece's
// frames lie past `input_duration` (the decoder's, which an edit list may cut), or a file cannot
// be read. With `lane`, the plan is that lane's of the piece (place_piece): its note numbers it
// `lane` among the piece's lanes and lists the lane's frames, so that the lanes join as pieces do,
// and it is the last only as the last lane of the last piece.
Result<PiecePlan> plan_piece(const Args& args, const Stages& stages,
                             const std::optional<TimeRange>& range,
                             const std::optional<MediaTimestamp>& input_duration,
                             std::optional<Segment> lane = std::nullopt);

// Runs the warm-up frames of `reader` through `engine` (its cutout operation when `cutout` is
// set) and drops the results, so that the recurrent state is settled at the piece's first frame.
Status warm_up_segment(SegmentReader& reader, SegmentationEngine& engine, bool cutout);

// The length of the piece's own span, which its progress runs over: from its first frame to the
// next piece's first frame; for the last piece to where piece_end_time says it ends, absent when
// that is unknown. Call after the warm-up.
Result<std::optional<double>> piece_length_seconds(const SegmentReader& reader,
                                                   const PiecePlan& plan,
                                                   const std::optional<TimeRange>& range,
                                                   std::optional<MediaTimestamp> input_duration);

// Where a piece's stream ends on its clock: the next piece's first frame; for the last piece the
// input's end, or the part's as a whole run of the part ends it.
Result<std::optional<MediaTimestamp>> piece_end_time(const SegmentReader& reader,
                                                     const PiecePlan& plan,
                                                     const std::optional<TimeRange>& range,
                                                     std::optional<MediaTimestamp> input_duration);

}  // namespace alphacut
