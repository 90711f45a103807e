/*
 * Sorts a video's frames against a time range and drives a decoder through it. Offsets count from
 * the input's first frame and are compared as cross-multiplied 128-bit integers, so clocks with
 * different timescales compare without rounding. RangeReader::open reads that first frame and may
 * then seek; next_warm_up_frame skips early frames, hands out the warming ones and holds back the
 * first frame in range; next_frame gives the held frame, then the rest up to the range's end.
 * Calls must come in that order, since each step relies on times the one before stored.
 */
#include "split/time_range.h"

#include <algorithm>
#include <utility>

#include "cli/time_text.h"

namespace alphacut {
namespace {

constexpr int32_t kNanosecondClock = kNanosecondsPerSecond;  // as a timestamp's timescale

MediaTimestamp nanoseconds(int64_t value) {
  // The timescale is a positive constant, so creation cannot fail.
  return *MediaTimestamp::create(value, kNanosecondClock);
}

// (offset_ns - (time - origin)) * 10^9 * the two timescales, exactly, for times on any clocks: how
// far `time` lies before the offset, over the denominator 10^9 * the two timescales. Every product
// stays below 2^126: ticks below 2^63, timescales below 2^31, the nanosecond clock below 2^30.
__int128 start_gap(const MediaTimestamp& time, const MediaTimestamp& origin, int64_t offset_ns) {
  const __int128 scales = __int128{time.timescale()} * origin.timescale();
  // Example: time 50/25 (2 s), origin 10/10 (1 s) and an offset of 0.5 s give scales 250 and
  // difference 250, so the result is 250 * (5 * 10^8 - 10^9), negative because the time lies past
  // the offset.
  const __int128 difference =
      __int128{time.ticks()} * origin.timescale() - __int128{origin.ticks()} * time.timescale();
  return __int128{offset_ns} * scales - difference * kNanosecondClock;
}

// Sign of (time - origin) - offset_ns.
int compare_offset(const MediaTimestamp& time, const MediaTimestamp& origin, int64_t offset_ns) {
  const __int128 gap = start_gap(time, origin, offset_ns);
  return gap > 0 ? -1 : (gap < 0 ? 1 : 0);
}

// Sign of a - b.
int compare(const MediaTimestamp& a, const MediaTimestamp& b) {
  return compare_offset(a, b, 0);
}

}  // namespace

// Absent means the range sets no end and runs on to the input's. The duration must not be
// negative, or the subtraction that guards the sum could itself overflow.
std::optional<int64_t> range_end_ns(const TimeRange& range) {
  if (!range.duration_ns) return std::nullopt;
  // Both are at most INT64_MAX; their sum is clamped rather than wrapped.
  return range.start_ns > INT64_MAX - *range.duration_ns ? INT64_MAX
                                                         : range.start_ns + *range.duration_ns;
}

Result<std::optional<MediaTimestamp>> part_end_time(
    const TimeRange& range, const std::optional<MediaTimestamp>& input_duration,
    const MediaTimestamp& input_start, const MediaTimestamp& origin) {
  // The part's end and the input's, both as offsets from the input's first frame.
  std::optional<MediaTimestamp> end;
  if (const std::optional<int64_t> end_ns = range_end_ns(range)) end = nanoseconds(*end_ns);
  // The earlier end wins. With a 3 s range from 2 s, an input of 100/25 (4 s) and a first frame
  // 51/25 after the input's, the end is 4 s and the result 49/25, or 1.96 s.
  if (input_duration && (!end || compare(*input_duration, *end) < 0)) end = input_duration;
  if (!end) return std::optional<MediaTimestamp>();
  const MediaTimestamp first_offset = AC_TRY(rebase_time(origin, input_start));
  return std::optional<MediaTimestamp>(AC_TRY(rebase_time(*end, first_offset)));
}

std::string start_option_text(const TimeRange& range) {
  const std::string& typed = range.typed.start;
  return "--start " +
         (typed.empty() ? seconds_text(range.start_ns) : time_echo(typed, range.start_ns));
}

std::string empty_part_message(const TimeRange& range) {
  const TypedPart& typed = range.typed;
  const bool plain_start = typed.start.empty() || is_plain_seconds(typed.start);
  // An end given by an option other than --to counts as plain whatever its notation; the first
  // message prints the computed end, not the typed one.
  const bool plain_end = typed.end_option != "--to" || is_plain_seconds(typed.end);
  if (plain_start && plain_end) {
    return "no frame of the input falls between " + seconds_text(range.start_ns) + " and " +
           seconds_text(range_end_ns(range).value_or(INT64_MAX)) + " seconds";
  }
  // Clock notation or units would read badly with "seconds" after them: the options as typed.
  std::string options;
  if (!typed.start.empty()) options += " --start " + typed.start;
  if (!typed.end_option.empty()) options += " " + typed.end_option + " " + typed.end;
  return "no frame of the input falls in the part" + options;
}

Status check_range_start(const TimeRange& range, const std::optional<MediaTimestamp>& duration) {
  // An unknown duration passes. A start equal to the duration fails, because no time is left after
  // it.
  if (!duration || compare(nanoseconds(range.start_ns), *duration) < 0) return {};
  return fail(start_option_text(range) + " is at or past the end of the input, which is " +
              format_seconds(duration->seconds()) + " seconds long");
}

// The result stays on the time's own clock. Example: 100/25 against an origin of 1/30 rounds the
// origin from 0.83 to 1 tick and gives 99/25.
Result<MediaTimestamp> rebase_time(const MediaTimestamp& time, const MediaTimestamp& origin) {
  // The origin on the frame's clock, to the nearest tick (exact on the same clock).
  const __int128 origin_ticks = origin.in_units(time.timescale(), Rounding::Nearest);
  const __int128 ticks = __int128{time.ticks()} - origin_ticks;
  if (ticks > INT64_MAX || ticks < INT64_MIN) return fail("rebased frame time overflowed");
  return MediaTimestamp::create(static_cast<int64_t>(ticks), time.timescale());
}

RangeReader::RangeReader(VideoDecoder& source, TimeRange range,
                         std::optional<MediaTimestamp> input_duration, bool rebase)
    : source_(source), range_(range), input_duration_(input_duration), rebase_(rebase) {}

Status RangeReader::open() {
  unread_ = AC_TRY(source_.next_frame());
  if (!unread_) return fail("input video did not produce any frames");
  input_start_ = unread_->timestamp();
  // No seek for a start this close: the frame just read stays in unread_ and is the first that
  // read() returns. Past this test the subtraction below is positive.
  if (range_.start_ns <= kSeekMarginNs) return {};
  // On the nanosecond clock, the input's start rounded down so that the seek is never late.
  const __int128 start = input_start_->in_units(kNanosecondsPerSecond, Rounding::Down);
  const __int128 position = start + (range_.start_ns - kSeekMarginNs);
  if (position > INT64_MAX || position < INT64_MIN) return fail("seek position overflowed");
  // Dropped before seeking, or read() would deliver the input's first frame ahead of those at the
  // new position.
  unread_.reset();
  return source_.seek(nanoseconds(static_cast<int64_t>(position)));
}

// Needs input_start_, so open() must have succeeded. The range is half-open: a frame exactly at
// its start is in range, one exactly at its end is after it.
RangeReader::Place RangeReader::place_of(const MediaTimestamp& time) const {
  if (const std::optional<int64_t> end = range_end_ns(range_);
      end && compare_offset(time, *input_start_, *end) >= 0) {
    return Place::After;
  }
  if (compare_offset(time, *input_start_, range_.start_ns) >= 0) return Place::InRange;
  // Both arguments share one denominator; the second is one second in that scale.
  return warms_up(start_gap(time, *input_start_, range_.start_ns),
                  __int128{kNanosecondClock} * time.timescale() * input_start_->timescale())
             ? Place::WarmUp
             : Place::Before;
}

Result<std::optional<VideoFrame>> RangeReader::read() {
  if (unread_) return std::exchange(unread_, std::nullopt);
  return source_.next_frame();
}

// Every path returns an error, which next_warm_up_frame relies on when it takes error() from the
// result. The most specific cause is tried first: a start beyond the known duration, then frames
// that jumped over the range, then an input that ran out.
Status RangeReader::fail_no_frames() const {
  AC_TRY(check_range_start(range_, input_duration_));
  if (passed_end_) return fail(empty_part_message(range_));
  std::string message = start_option_text(range_) + " is past the input's last frame";
  if (last_seen_) {
    const Result<MediaTimestamp> last = rebase_time(*last_seen_, *input_start_);
    if (last) message += ", at " + format_seconds(last->seconds()) + " seconds";
  }
  if (input_duration_) {
    message += "; the input is " + format_seconds(input_duration_->seconds()) + " seconds long";
  }
  return fail(message);
}

Status RangeReader::settle_first(VideoFrame first) {
  // Must be set first: the end time and the rebasing below both read origin_.
  origin_ = first.timestamp();
  rebased_end_ = AC_TRY(part_end_time(range_, input_duration_, *input_start_, *origin_));
  held_ = AC_TRY(rebased(std::move(first)));
  return {};
}

Result<std::optional<VideoFrame>> RangeReader::next_warm_up_frame() {
  // Once a frame is held, further calls return nothing without reading. After next_frame has taken
  // it, a call here would read on and settle a new origin, so the warm-up has to be finished
  // first.
  while (!held_ && !ended_ && input_start_) {
    std::optional<VideoFrame> frame = AC_TRY(read());
    if (!frame) {
      ended_ = true;
      break;
    }
    last_seen_ = frame->timestamp();
    switch (place_of(frame->timestamp())) {
      case Place::Before:
        continue;
      case Place::WarmUp:
        return frame;
      case Place::InRange:
        AC_TRY(settle_first(std::move(*frame)));
        return std::optional<VideoFrame>();
      case Place::After:
        ended_ = true;
        passed_end_ = true;
        // Leaves only the switch; ended_ is what stops the loop.
        break;
    }
  }
  if (!held_) return fail(fail_no_frames().error());
  return std::optional<VideoFrame>();
}

Result<std::optional<VideoFrame>> RangeReader::next_frame() {
  if (held_) return std::exchange(held_, std::nullopt);
  // Without an origin the warm-up has not reached the range yet, so there is nothing to give.
  if (ended_ || !origin_) return std::optional<VideoFrame>();
  // Reads the source directly: the warm-up has already used up any frame left in unread_.
  std::optional<VideoFrame> frame = AC_TRY(source_.next_frame());
  if (!frame || place_of(frame->timestamp()) == Place::After) {
    // Nothing after the part is read: the source may be far from its end.
    ended_ = true;
    return std::optional<VideoFrame>();
  }
  return std::optional<VideoFrame>(AC_TRY(rebased(std::move(*frame))));
}

Result<VideoFrame> RangeReader::rebased(VideoFrame frame) const {
  // When rebasing, the first frame in range gets time 0, and with an origin of 51/25 a frame at
  // 53/25 becomes 2/25.
  if (!rebase_) return frame;
  const MediaTimestamp time = AC_TRY(rebase_time(frame.timestamp(), *origin_));
  return VideoFrame::retime(std::move(frame), time);
}

// Ends with the range's first frame held in the reader, ready for next_frame. A range without
// frames fails here, even when some frames warmed the engine.
Status warm_up_engine(RangeReader& reader, SegmentationEngine& engine, bool cutout) {
  while (std::optional<VideoFrame> frame = AC_TRY(reader.next_warm_up_frame())) {
    if (cutout) {
      AC_TRY(engine.process_cutout(*frame));
    } else {
      AC_TRY(engine.process_frame(*frame));
    }
  }
  return {};
}

}  // namespace alphacut
