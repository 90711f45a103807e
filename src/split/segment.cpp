// Piece boundaries, the warm-up length and the reader that picks one piece's frames.
#include "split/segment.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/text.h"
#include "cli/time_text.h"

namespace alphacut {
namespace {

uint64_t boundary(uint64_t frame_count, uint32_t index, uint32_t count) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(frame_count) * index / count);
}

// The first frame whose offset from the input's first frame is at least `offset_ns`, compared
// exactly: (ticks - first) / timescale >= offset_ns / 10^9. Ticks and offsets stay below 2^63 and
// the timescale below 2^31, so every product fits.
uint64_t first_at_or_after(const FrameTimes& times, int64_t offset_ns) {
  const int64_t origin = times.ticks.front();
  const auto before = [&](int64_t ticks) {
    return (__int128{ticks} - origin) * kNanosecondsPerSecond <
           __int128{offset_ns} * times.timescale;
  };
  return static_cast<uint64_t>(std::ranges::partition_point(times.ticks, before) -
                               times.ticks.begin());
}

// The first frame that warms the model for a start `start_ns` after the input's first frame.
uint64_t first_warming(const FrameTimes& times, int64_t start_ns) {
  const int64_t origin = times.ticks.front();
  const auto before = [&](int64_t ticks) {
    return !warms_up(
        __int128{start_ns} * times.timescale - (__int128{ticks} - origin) * kNanosecondsPerSecond,
        __int128{kNanosecondsPerSecond} * times.timescale);
  };
  return static_cast<uint64_t>(std::ranges::partition_point(times.ticks, before) -
                               times.ticks.begin());
}

// The first of the frames that warm the model for frame `first`.
uint64_t warm_up_first(const FrameTimes& times, uint64_t first) {
  const int64_t at = times.ticks[first];
  const auto before = [&](int64_t ticks) {
    return !warms_up(__int128{at} - ticks, times.timescale);
  };
  const auto head = std::span(times.ticks).first(first);
  return static_cast<uint64_t>(std::ranges::partition_point(head, before) - head.begin());
}

// Where a piece of the whole input starts its reading: halfway between the offsets of its first
// frame and the one before, so that neither a decoder's rounding of times (well under a tenth of a
// millisecond) nor a seek can move a frame across it. Absent, so that the piece reads the input
// from its start, for the first piece and where the two frames are less than a millisecond apart.
std::optional<int64_t> reading_start(const FrameTimes& times, uint64_t first) {
  if (first == 0) return std::nullopt;
  const int64_t origin = times.ticks.front();
  const auto offset_ns = [&](uint64_t index) {
    return (__int128{times.ticks[index]} - origin) * kNanosecondsPerSecond / times.timescale;
  };
  const __int128 before = offset_ns(first - 1);
  const __int128 at = offset_ns(first);
  if (at - before < 1'000'000 || at > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>((before + at) / 2);
}

// The frames of a part of the input, [first, end); fails when none falls in it.
Result<SegmentFrames> part_frames(const FrameTimes& times, const TimeRange& range) {
  const uint64_t count = times.ticks.size();
  const uint64_t first = first_at_or_after(times, range.start_ns);
  const std::optional<int64_t> end_ns = range_end_ns(range);
  const uint64_t end = end_ns ? first_at_or_after(times, *end_ns) : count;
  if (first < end) return SegmentFrames{first, end};
  if (first < count && end_ns) {
    return fail(empty_part_message(range));
  }
  return fail(start_option_text(range) + " is past the input's last frame");
}

double seconds_between(const FrameTimes& times, uint64_t from, uint64_t to) {
  return static_cast<double>(times.ticks[to] - times.ticks[from]) / times.timescale;
}

// The piece's first frame on its clock and, before the last piece, its length.
void place_on_clock(const FrameTimes& times, PiecePlan& plan) {
  const SegmentFrames frames = plan.span.frames;
  plan.first_offset_seconds = seconds_between(times, plan.span.origin.value_or(0), frames.first);
  if (!plan.last && frames.end < times.ticks.size()) {
    plan.length_seconds = seconds_between(times, frames.first, frames.end);
  }
}

}  // namespace

Result<SegmentFrames> segment_frames(Segment segment, uint64_t frame_count) {
  if (frame_count < segment.count) {
    return fail("cannot split " + std::to_string(frame_count) + " frame(s) into " +
                std::to_string(segment.count) + " pieces");
  }
  return SegmentFrames{boundary(frame_count, segment.index - 1, segment.count),
                       boundary(frame_count, segment.index, segment.count)};
}

Result<PieceSpan> place_piece(Segment segment, const FrameTimes& times,
                              const std::optional<TimeRange>& range, std::optional<Segment> lane) {
  if (times.ticks.empty() || times.timescale <= 0) return fail("the input has no frame times");
  const SegmentFrames whole{0, times.ticks.size()};
  const SegmentFrames split = range ? AC_TRY(part_frames(times, *range)) : whole;
  const SegmentFrames own = AC_TRY(segment_frames(segment, split.end - split.first));
  PieceSpan span;
  span.frames = {split.first + own.first, split.first + own.end};
  bool last = segment.index == segment.count;
  // Only the piece's first lane starts where the piece does, and is warmed as it is.
  bool first = segment.index == 1;
  if (lane) {
    const SegmentFrames part = AC_TRY(segment_frames(*lane, span.frames.end - span.frames.first));
    span.frames = {span.frames.first + part.first, span.frames.first + part.end};
    last = last && lane->index == lane->count;
    first = first && lane->index == 1;
  }
  span.to_input_end = last && split.end == whole.end;
  if (range) span.origin = split.first;
  span.warm_up_first = warm_up_first(times, span.frames.first);
  if (range && first) {
    // Warmed as the part is: from one second before its start, which may fall between frames.
    span.warm_up_first = std::min(first_warming(times, range->start_ns), span.frames.first);
  }
  if (range) {
    span.reading = *range;
    span.reading_origin = split.first;
  } else if (const std::optional<int64_t> start = reading_start(times, span.frames.first)) {
    span.reading = TimeRange{*start, std::nullopt};
    span.reading_origin = span.frames.first;
  }
  // Where the reading's warm-up begins, by the rule of a part's warm-up; later frames than the
  // piece's own warm-up are dropped by index.
  span.reading_first = std::min(first_warming(times, span.reading.start_ns), span.reading_origin);
  return span;
}

SegmentReader::SegmentReader(VideoDecoder& source, PieceSpan span,
                             std::optional<MediaTimestamp> input_duration)
    : source_(source),
      span_(span),
      reading_(source, span.reading, input_duration, span.origin.has_value()),
      position_(span.reading_first) {}

// The same instant on the clock of the first frame the whole run writes (the input's or the part's
// first), when that clock holds it exactly. The encoder describes its stream by its first frame's
// clock: on the clock the whole run starts with, every piece's stream is described as the whole
// run's, and the pieces join.
VideoFrame SegmentReader::on_first_clock(VideoFrame frame) const {
  const std::optional<MediaTimestamp> reference =
      span_.origin ? reading_.first_frame_time() : reading_.input_start();
  const MediaTimestamp time = frame.timestamp();
  if (!reference || reference->timescale() == time.timescale()) return frame;
  const int32_t timescale = reference->timescale();
  const __int128 scaled = static_cast<__int128>(time.ticks()) * timescale;
  if (scaled % time.timescale() != 0) return frame;
  const __int128 ticks = scaled / time.timescale();
  if (ticks > INT64_MAX || ticks < INT64_MIN) return frame;
  auto same = MediaTimestamp::create(static_cast<int64_t>(ticks), timescale);
  if (!same) {
    drop_hint_error(std::move(same));
    return frame;
  }
  return VideoFrame::retime(std::move(frame), *same);
}

std::unexpected<Error> SegmentReader::fail_short() const {
  return fail("input video ended after " + std::to_string(position_) +
              " frame(s), before the piece's first frame " +
              std::to_string(span_.frames.first + 1));
}

// The piece's frames ended at index `at`, before the last its note lists: the frames the decoder
// gives are not those the container's sample table counts (an edit list, say).
std::unexpected<Error> SegmentReader::fail_cut_short(uint64_t at) const {
  return fail("the input ended, as decoded, after " + std::to_string(at - span_.frames.first) +
              " of the piece's " + std::to_string(span_.frames.end - span_.frames.first) +
              " frame(s) that its container lists");
}

// The reading's next warm-up frame; std::nullopt once its own frames begin.
Result<std::optional<VideoFrame>> SegmentReader::read_warm_up() {
  if (!opened_) {
    opened_ = true;
    AC_TRY(reading_.open());
  }
  Result<std::optional<VideoFrame>> frame = reading_.next_warm_up_frame();
  // Only a part of the clip has a start of the user's to report; a piece of the whole input
  // reads from just before its first frame.
  if (!frame && !span_.origin && reading_.ended()) return fail_short();
  if (frame && !*frame) {
    in_part_ = true;
    position_ = span_.reading_origin;
  }
  return frame;
}

// The reading's next own frame.
Result<std::optional<VideoFrame>> SegmentReader::read_part() {
  if (ended_) return std::optional<VideoFrame>();
  std::optional<VideoFrame> frame = AC_TRY(reading_.next_frame());
  if (!frame) {
    ended_ = true;
    return frame;
  }
  ++position_;
  return frame;
}

Result<std::optional<VideoFrame>> SegmentReader::next_warm_up_frame() {
  while (!in_part_) {
    std::optional<VideoFrame> frame = AC_TRY(read_warm_up());
    if (!frame) break;
    if (position_++ >= span_.warm_up_first) return frame;
  }
  while (position_ < span_.frames.first) {
    const uint64_t at = position_;
    std::optional<VideoFrame> frame = AC_TRY(read_part());
    if (!frame) return fail_short();
    if (at >= span_.warm_up_first) return frame;
  }
  return std::optional<VideoFrame>();
}

Result<std::optional<VideoFrame>> SegmentReader::next_frame() {
  while (!in_part_ || position_ < span_.frames.first) {
    if (!AC_TRY(next_warm_up_frame())) break;
  }
  if (span_.to_input_end || position_ < span_.frames.end) {
    const uint64_t at = position_;
    std::optional<VideoFrame> frame = AC_TRY(read_part());
    if (!frame && at <= span_.frames.first) return fail_short();
    if (!frame && at < span_.frames.end) return fail_cut_short(at);
    if (frame && at == span_.frames.first) return on_first_clock(std::move(*frame));
    return frame;
  }
  if (!ended_ && !next_time_) {
    // One frame past the piece: its time is the piece's end.
    std::optional<VideoFrame> after = AC_TRY(read_part());
    if (after) next_time_ = after->timestamp();
    ended_ = true;
  }
  return std::optional<VideoFrame>();
}

// The frames the table lists for the piece play within the input's duration: an edit list that
// cuts the media short leaves the decoder fewer frames than the table counts, and the piece would
// hold fewer than its note.
Status check_within_duration(const FrameTimes& times, const SegmentFrames& frames,
                             const std::optional<MediaTimestamp>& duration) {
  if (!duration || duration->ticks() <= 0) return {};
  const __int128 offset = __int128{times.ticks[frames.end - 1]} - times.ticks.front();
  // offset / table scale >= duration ticks / duration scale, compared exactly.
  if (offset * duration->timescale() < __int128{duration->ticks()} * times.timescale) return {};
  return fail(
      "the input's container lists frames past the " + format_seconds(duration->seconds()) +
      " seconds it plays (an edit list cuts them), so its frames cannot be counted to split it");
}

namespace {

// `path` made absolute against the working folder, without following links; absent when the
// working folder cannot be known.
std::optional<std::string> absolute_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  return absolute.lexically_normal().string();
}

}  // namespace

Result<PiecePlan> plan_piece(const Args& args, const Stages& stages,
                             const std::optional<TimeRange>& range,
                             const std::optional<MediaTimestamp>& input_duration,
                             std::optional<Segment> lane) {
  PiecePlan plan;
  const Segment segment = args.segment.value_or(Segment{});
  plan.note.segment = lane.value_or(segment);
  if (!stages.frame_times) return fail("this build cannot count an input's frames");
  const FrameTimes times = AC_TRY_CONTEXT(
      stages.frame_times(args.input), "failed to count the frames of " + display_text(args.input));
  plan.note.frame_count = times.ticks.size();
  plan.span = AC_TRY(place_piece(segment, times, range, lane));
  AC_TRY(check_within_duration(times, plan.span.frames, input_duration));
  plan.note.frames = plan.span.frames;
  const auto identify = [&stages](const std::string& path) {
    return stages.identify_file ? stages.identify_file(path) : file_identity(path);
  };
  plan.note.input = AC_TRY(identify(args.input));
  plan.note.model = AC_TRY(identify(args.model_path));
  std::string picture;
  if (!args.background.image.empty() && args.output_kind == OutputKind::Composite) {
    picture = AC_TRY(identify(args.background.image));
  }
  plan.note.options = run_options_text(args, picture);
  // Where the join may find the sound; mask pieces carry none.
  if (args.output_kind != OutputKind::Mask) plan.note.input_path = absolute_path(args.input);
  plan.last = segment.index == segment.count &&
              (!lane || plan.note.segment.index == plan.note.segment.count);
  place_on_clock(times, plan);
  return plan;
}

Status warm_up_segment(SegmentReader& reader, SegmentationEngine& engine, bool cutout) {
  for (;;) {
    const std::optional<VideoFrame> frame = AC_TRY(reader.next_warm_up_frame());
    if (!frame) return {};
    if (cutout) {
      AC_TRY(engine.process_cutout(*frame));
    } else {
      AC_TRY(engine.process_frame(*frame));
    }
  }
}

Result<std::optional<MediaTimestamp>> piece_end_time(const SegmentReader& reader,
                                                     const PiecePlan& plan,
                                                     const std::optional<TimeRange>& range,
                                                     std::optional<MediaTimestamp> input_duration) {
  if (!plan.last && reader.next_time()) return reader.next_time();
  if (!range || !reader.input_start() || !reader.origin_time()) return input_duration;
  return part_end_time(*range, input_duration, *reader.input_start(), *reader.origin_time());
}

Result<std::optional<double>> piece_length_seconds(const SegmentReader& reader,
                                                   const PiecePlan& plan,
                                                   const std::optional<TimeRange>& range,
                                                   std::optional<MediaTimestamp> input_duration) {
  if (plan.length_seconds) return plan.length_seconds;
  const std::optional<MediaTimestamp> end =
      AC_TRY(piece_end_time(reader, plan, range, input_duration));
  if (!end) return std::optional<double>();
  // A part's clock starts at its first frame; a piece of the whole input keeps the input's times.
  double start = plan.first_offset_seconds;
  if (!range && reader.input_start()) start += reader.input_start()->seconds();
  return std::max(end->seconds() - start, 0.0);
}

}  // namespace alphacut
