// A part of the clip: the frames whose times fall in [start, start + duration), on a clock that
// begins at the first of them, and the frames of the second before the start that settle the
// model's recurrent state without being written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/time_text.h"
#include "stages/stages.h"

namespace alphacut {

struct TimeRange {
  int64_t start_ns = 0;                // never negative
  std::optional<int64_t> duration_ns;  // positive; absent: to the end of the input
  TypedPart typed;                     // as the command line gave it, for messages
};

// How far before the start the model is warmed: frames at start - 1 s or later run through it.
inline constexpr int64_t kWarmUpSeconds = 1;

// The warm-up rule of a part and of a piece: whether a frame `gap` seconds before the first frame
// kept (or the part's start) warms the model, the gap exact as numerator / denominator
// (denominator > 0). A frame on the edge, kWarmUpSeconds before, warms too.
constexpr bool warms_up(__int128 gap_numerator, __int128 gap_denominator) {
  return gap_numerator <= gap_denominator * kWarmUpSeconds;
}

// How far before the start reading begins: early enough that every warm-up frame is decoded even
// when the key frame found is placed by its decoding time, which may precede its presentation time
// by the codec's reordering delay.
inline constexpr int64_t kSeekMarginNs = 2'000'000'000;

// The part's end as an offset from the input's first frame, when it has one of its own.
std::optional<int64_t> range_end_ns(const TimeRange& range);

// Where a part's stream ends on its own clock (which counts from its first frame, `origin`): the
// part's end or the input's, whichever comes first, less the first frame's offset from the input's
// first frame (`input_start`). Absent when neither end is known.
Result<std::optional<MediaTimestamp>> part_end_time(
    const TimeRange& range, const std::optional<MediaTimestamp>& input_duration,
    const MediaTimestamp& input_start, const MediaTimestamp& origin);

// "--start 65", "--start 1:05": the start as messages quote it (see time_echo).
std::string start_option_text(const TimeRange& range);

// The message for a part with an end in which no frame of the input falls.
std::string empty_part_message(const TimeRange& range);

// Fails when `range` starts at or past the end of an input of `duration` (its length shown in the
// message); passes when the duration is unknown.
Status check_range_start(const TimeRange& range, const std::optional<MediaTimestamp>& duration);

// `time` minus `origin`, on `time`'s clock (`origin` rounded to it, halves away from zero, when the
// clocks differ). Fails when the result does not fit.
Result<MediaTimestamp> rebase_time(const MediaTimestamp& time, const MediaTimestamp& origin);

// The frames of a part of the input. Its times count from the input's first frame, as a media
// tool's trimming does (a clip whose first frame is at 1.5 s starts its part there). `open` reads
// that first frame and moves the source near the start; then come the warm-up frames (before the
// start, no earlier than kWarmUpSeconds before it) and, as a VideoDecoder, the frames of the part
// with their times rebased to the first of them. Frames before the warm-up are dropped unseen; the
// part ends at its end time or at the end of the input.
class RangeReader final : public VideoDecoder {
 public:
  // `input_duration` is the source's duration (the input's length), absent when unknown. With
  // `rebase` unset the part's frames keep the input's own times instead of being rebased.
  RangeReader(VideoDecoder& source, TimeRange range, std::optional<MediaTimestamp> input_duration,
              bool rebase = true);

  // Reads the input's first frame and, when the start is more than kSeekMarginNs after it, asks
  // the source to seek to that margin before the start. Fails with the source's error, or when the
  // input has no frame.
  Status open();

  // After `open`: the next warm-up frame, or std::nullopt once the first frame of the part has
  // been met. Fails with the source's error, or when no frame of the input falls in the part.
  Result<std::optional<VideoFrame>> next_warm_up_frame();

  // After the warm-up: the part's length on the rebased clock, to the part's end or the input's
  // end, whichever comes first; absent when neither is known.
  std::optional<MediaTimestamp> duration() const override { return rebased_end_; }
  // After the warm-up: the input's time of the part's first frame, which the part's times count
  // from.
  std::optional<MediaTimestamp> first_frame_time() const { return origin_; }
  // After `open`: the input's first frame's time, which the part's start counts from.
  std::optional<MediaTimestamp> input_start() const { return input_start_; }
  // Whether reading has stopped at the input's end or the part's (not at a source's failure).
  bool ended() const { return ended_; }
  // After the warm-up: the frames of the part, rebased.
  Result<std::optional<VideoFrame>> next_frame() override;

 private:
  enum class Place { Before, WarmUp, InRange, After };
  Place place_of(const MediaTimestamp& time) const;
  Result<std::optional<VideoFrame>> read();
  Status fail_no_frames() const;
  Status settle_first(VideoFrame first);
  Result<VideoFrame> rebased(VideoFrame frame) const;

  VideoDecoder& source_;
  TimeRange range_;
  std::optional<MediaTimestamp> input_duration_;
  std::optional<MediaTimestamp> input_start_;  // the input's first frame's time
  std::optional<VideoFrame> unread_;           // read by `open`, not yet placed
  std::optional<VideoFrame> held_;             // the first frame of the part, met in the warm-up
  std::optional<MediaTimestamp> origin_;       // the first frame of the part's time
  std::optional<MediaTimestamp> rebased_end_;
  std::optional<MediaTimestamp> last_seen_;
  bool ended_ = false;
  bool passed_end_ = false;  // the warm-up met a frame after the part's end
  bool rebase_ = true;
};

// Runs the warm-up frames of `reader` through `engine`, with the cutout operation when `cutout` is
// set, and drops what it returns: the model's recurrent state is then settled at the range's first
// frame. Fails with the reader's or the engine's error.
Status warm_up_engine(RangeReader& reader, SegmentationEngine& engine, bool cutout);

}  // namespace alphacut
