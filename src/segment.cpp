// Piece boundaries, the warm-up length and the reader that picks one piece's frames.
#include "segment.h"

#include <charconv>
#include <cstdint>

#include "base/text.h"

namespace alphacut {
namespace {

// Only plain digits pass: from_chars takes no sign or space for an unsigned type, and the check on
// `end` refuses trailing text such as "2x".
std::optional<uint32_t> parse_count(std::string_view text) {
  // 4294967295, the largest 32-bit value, has ten digits. A ten-digit text above it still fails,
  // through the range error of from_chars.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint64_t boundary(uint64_t frame_count, uint32_t index, uint32_t count) {
  // The product can exceed 64 bits, so it is taken in 128. With index <= count the quotient is at
  // most `frame_count` and fits again. For 10 frames in 3 pieces the boundaries are 0, 3, 6 and
  // 10. Neighbouring pieces compute their shared boundary from the same numbers, so they neither
  // overlap nor leave a gap.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(frame_count) * index / count);
}

}  // namespace

Result<Segment> parse_segment(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail("expected K/N, for example 2/8");
  const std::optional<uint32_t> index = parse_count(text.substr(0, slash));
  const std::optional<uint32_t> count = parse_count(text.substr(slash + 1));
  if (!index || !count) return fail("expected K/N with whole numbers, for example 2/8");
  // segment_frames relies on these limits: K >= 1 keeps `index - 1` from wrapping, and N >= 1
  // keeps the division in `boundary` from dividing by zero.
  if (*count == 0 || *index == 0 || *index > *count) {
    return fail("K must be at least 1 and at most N");
  }
  return Segment{*index, *count};
}

Result<SegmentFrames> segment_frames(Segment segment, uint64_t frame_count) {
  // With at least as many frames as pieces, each piece gets one frame or more; parse_piece_note
  // refuses an empty range.
  if (frame_count < segment.count) {
    return fail("cannot split " + std::to_string(frame_count) + " frame(s) into " +
                std::to_string(segment.count) + " pieces");
  }
  return SegmentFrames{boundary(frame_count, segment.index - 1, segment.count),
                       boundary(frame_count, segment.index, segment.count)};
}

uint64_t warm_up_frame_count(uint64_t frame_count, std::optional<MediaTimestamp> duration) {
  // Without a positive duration there is no rate, and zero ticks would be a zero divisor below.
  if (!duration || duration->ticks() <= 0) return 0;
  // Frames per second times one second, rounded up: F * timescale / ticks.
  const auto numerator =
      static_cast<unsigned __int128>(frame_count) * static_cast<uint64_t>(duration->timescale());
  const auto denominator = static_cast<unsigned __int128>(duration->ticks());
  // Adding denominator - 1 rounds up. 300 frames over 10010/1000 s give 310009 / 10010 = 30.
  const unsigned __int128 frames = (numerator + denominator - 1) / denominator;
  // A clip shorter than a second yields more frames than it has: 10 frames in half a second give
  // 20, capped to 10.
  return frames > frame_count ? frame_count : static_cast<uint64_t>(frames);
}

SegmentReader::SegmentReader(VideoDecoder& source, SegmentFrames frames, uint64_t warm_up,
                             bool last_piece)
    : source_(source),
      frames_(frames),
      warm_up_start_(frames.first > warm_up ? frames.first - warm_up : 0),
      last_piece_(last_piece) {}

// The one place that advances `position_`, so after a successful read the returned frame's index
// is `position_ - 1`. Once `ended_` is set the source is not asked again.
Result<std::optional<VideoFrame>> SegmentReader::read() {
  if (ended_) return std::optional<VideoFrame>();
  std::optional<VideoFrame> frame = AC_TRY(source_.next_frame());
  if (!frame) {
    ended_ = true;
    return frame;
  }
  // Taken from the input's very first frame, even when that frame is dropped, so that a later
  // piece knows the clock the whole run starts with.
  if (position_ == 0) first_timescale_ = frame->timestamp().timescale();
  ++position_;
  return frame;
}

// The same instant on the clock of the input's first frame, when that clock holds it exactly.
// The encoder describes its stream by its first frame's clock: on the clock the whole run starts
// with, every piece's stream is described as the whole run's, and the pieces join.
VideoFrame SegmentReader::on_first_clock(VideoFrame frame) const {
  const MediaTimestamp time = frame.timestamp();
  if (!first_timescale_ || *first_timescale_ == time.timescale()) return frame;
  const __int128 scaled = static_cast<__int128>(time.ticks()) * *first_timescale_;
  // Only an exact conversion is used. 1001/30000 becomes 3003/90000, but on a clock of 1000 it
  // would leave a remainder, so the frame keeps its own clock instead of a rounded time.
  if (scaled % time.timescale() != 0) return frame;
  const __int128 ticks = scaled / time.timescale();
  if (ticks > INT64_MAX || ticks < INT64_MIN) return frame;
  auto same = MediaTimestamp::create(static_cast<int64_t>(ticks), *first_timescale_);
  if (!same) {
    drop_hint_error(std::move(same));
    return frame;
  }
  return VideoFrame::retime(std::move(frame), *same);
}

std::unexpected<Error> SegmentReader::fail_short() const {
  return fail("input video ended after " + std::to_string(position_) +
              " frame(s), before the piece's first frame " + std::to_string(frames_.first + 1));
}

Result<std::optional<VideoFrame>> SegmentReader::next_warm_up_frame() {
  // With a first frame of 100 and a warm-up of 30, frames 0 to 69 are read and dropped, 70 to 99
  // are returned, and frame 100 is left unread for next_frame.
  while (position_ < frames_.first) {
    std::optional<VideoFrame> frame = AC_TRY(read());
    if (!frame) return fail_short();
    if (position_ - 1 >= warm_up_start_) return frame;
  }
  return std::optional<VideoFrame>();
}

Result<std::optional<VideoFrame>> SegmentReader::next_frame() {
  // Warm-up frames the caller has not taken are discarded here, so the first frame returned is the
  // piece's own.
  while (position_ < frames_.first) {
    if (!AC_TRY(next_warm_up_frame())) break;
  }
  if (last_piece_ || position_ < frames_.end) {
    std::optional<VideoFrame> frame = AC_TRY(read());
    // The input ended before the piece got a single frame, which is an error. After at least one
    // frame, the end of the input just ends the piece.
    if (!frame && position_ <= frames_.first) return fail_short();
    // read() has already advanced `position_`, so this matches the piece's first frame alone;
    // later frames keep their clock.
    if (frame && position_ == frames_.first + 1) return on_first_clock(std::move(*frame));
    return frame;
  }
  if (!ended_ && !next_time_) {
    // One frame past the piece: its time is the piece's end.
    std::optional<VideoFrame> after = AC_TRY(read());
    if (after) next_time_ = after->timestamp();
    // Set even when a frame was found, so further calls return nothing without reading on.
    ended_ = true;
  }
  return std::optional<VideoFrame>();
}

Result<PiecePlan> plan_piece(const Args& args, const Stages& stages,
                             std::optional<MediaTimestamp> duration) {
  PiecePlan plan;
  plan.note.segment = args.segment.value_or(Segment{});
  if (!stages.count_frames) return fail("this build cannot count an input's frames");
  plan.note.frame_count = AC_TRY_CONTEXT(
      stages.count_frames(args.input), "failed to count the frames of " + display_text(args.input));
  // Done before the hashing below, so too few frames fail without reading both files whole.
  plan.note.frames = AC_TRY(segment_frames(plan.note.segment, plan.note.frame_count));
  plan.note.input = AC_TRY(file_identity(args.input));
  plan.note.model = AC_TRY(file_identity(args.model_path));
  plan.note.options = run_options_text(args);
  plan.warm_up = warm_up_frame_count(plan.note.frame_count, duration);
  plan.last = plan.note.segment.index == plan.note.segment.count;
  return plan;
}

// Call it before the reader's next_frame, which would discard the warm-up frames. For a piece that
// starts at frame 0 it returns at once.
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

}  // namespace alphacut
