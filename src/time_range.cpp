/*
 * Picks the frames of one time range out of a decoder's stream, runs those just before it through
 * the model, and restarts the clock at the first frame kept. A reader works in two phases:
 * next_warm_up_frame is called until it returns no frame, and next_frame only after that. The
 * first phase ends by reading the range's first frame, so it parks that frame in held_ for the
 * second and sets origin_, which later frames are rebased against. Comparisons between clocks are
 * exact; rounding enters when times are rebased.
 */
#include "time_range.h"

#include <algorithm>
#include <utility>

#include "progress.h"
#include "time_text.h"

namespace alphacut {
namespace {

constexpr int32_t kNanosecondClock = 1'000'000'000;

// Sign of a - b for two exact times on any clocks.
int compare(const MediaTimestamp& a, const MediaTimestamp& b) {
  // Cross-multiplying avoids a division, so nothing is rounded: 1 tick at 2 per second and 500
  // ticks at 1000 per second both give 1000 and compare equal. The products can exceed 64 bits.
  const __int128 left = static_cast<__int128>(a.ticks()) * b.timescale();
  const __int128 right = static_cast<__int128>(b.ticks()) * a.timescale();
  return left < right ? -1 : (left > right ? 1 : 0);
}

MediaTimestamp nanoseconds(int64_t value) {
  // The timescale is a positive constant, so creation cannot fail.
  return *MediaTimestamp::create(value, kNanosecondClock);
}

std::optional<MediaTimestamp> range_end(const TimeRange& range) {
  if (!range.duration_ns) return std::nullopt;
  // Both are at most INT64_MAX; their sum is clamped rather than wrapped.
  const int64_t end = range.start_ns > INT64_MAX - *range.duration_ns
                          ? INT64_MAX
                          : range.start_ns + *range.duration_ns;
  return nanoseconds(end);
}

// Nearest integer, halves away from zero, for a positive denominator. Division truncates toward
// zero, so a negative numerator is negated first: 5/2 gives (5 + 1)/2 = 3, and -5/2 gives -3.
__int128 rounded_ratio(__int128 numerator, __int128 denominator) {
  const __int128 half = denominator / 2;
  return numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator);
}

}  // namespace

MediaTimestamp range_seek_position(const TimeRange& range) {
  return nanoseconds(std::max<int64_t>(range.start_ns - 2 * kWarmUpNs, 0));
}

Status check_range_start(const TimeRange& range, const std::optional<MediaTimestamp>& duration) {
  // A start equal to the duration fails too: 10 s into an input of exactly 10 s leaves nothing to
  // read.
  if (!duration || compare(nanoseconds(range.start_ns), *duration) < 0) return {};
  return fail("--start " + seconds_text(range.start_ns) +
              " is at or past the end of the input, which is " +
              format_seconds(duration->seconds()) + " seconds long");
}

Result<MediaTimestamp> rebase_time(const MediaTimestamp& time, const MediaTimestamp& origin) {
  const __int128 origin_ticks =
      time.timescale() == origin.timescale()
          ? __int128{origin.ticks()}
          : rounded_ratio(static_cast<__int128>(origin.ticks()) * time.timescale(),
                          origin.timescale());
  const __int128 ticks = __int128{time.ticks()} - origin_ticks;
  if (ticks > INT64_MAX || ticks < INT64_MIN) return fail("rebased frame time overflowed");
  return MediaTimestamp::create(static_cast<int64_t>(ticks), time.timescale());
}

RangeReader::RangeReader(VideoDecoder& source, TimeRange range,
                         std::optional<MediaTimestamp> input_duration)
    : source_(source), range_(range), input_duration_(input_duration) {}

RangeReader::Place RangeReader::place_of(const MediaTimestamp& time) const {
  // The end is exclusive and the start inclusive: with a start of 10 s and a duration of 2 s, a
  // frame at 10 s is in the range and one at 12 s is after it.
  if (const std::optional<MediaTimestamp> end = range_end(range_);
      end && compare(time, *end) >= 0) {
    return Place::After;
  }
  if (compare(time, nanoseconds(range_.start_ns)) >= 0) return Place::InRange;
  if (compare(time, nanoseconds(range_.start_ns - kWarmUpNs)) >= 0) return Place::WarmUp;
  return Place::Before;
}

Status RangeReader::fail_no_frames() const {
  // Every path here returns a failure, which next_warm_up_frame relies on when it takes the error
  // out. A start past a known duration gets its own message first.
  AC_TRY(check_range_start(range_, input_duration_));
  const std::string start = seconds_text(range_.start_ns);
  if (passed_end_) {
    // The end exists here, because passed_end_ is set only after place_of has found a frame at or
    // past it. Its ticks are already nanoseconds.
    return fail("no frame of the input falls between " + start + " and " +
                seconds_text(range_end(range_)->ticks()) + " seconds");
  }
  std::string message = "--start " + start + " is past the input's last frame";
  if (last_seen_) message += ", at " + format_seconds(last_seen_->seconds()) + " seconds";
  if (input_duration_) {
    message += "; the input is " + format_seconds(input_duration_->seconds()) + " seconds long";
  }
  return fail(message);
}

Status RangeReader::settle_first(VideoFrame first) {
  // Set before the calls below, since rebased() dereferences origin_. The held frame therefore
  // comes out at time zero.
  origin_ = first.timestamp();
  std::optional<MediaTimestamp> end = range_end(range_);
  if (input_duration_ && (!end || compare(*input_duration_, *end) < 0)) end = input_duration_;
  // The earlier of the two ends, less the first frame's time: an end at 12 s with a first frame at
  // 10.5 s gives 1.5 s.
  if (end) rebased_end_ = AC_TRY(rebase_time(*end, *origin_));
  held_ = AC_TRY(rebased(std::move(first)));
  return {};
}

Result<std::optional<VideoFrame>> RangeReader::next_warm_up_frame() {
  while (!held_ && !ended_) {
    std::optional<VideoFrame> frame = AC_TRY(source_.next_frame());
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
        break;
    }
  }
  if (!held_) return fail(fail_no_frames().error());
  return std::optional<VideoFrame>();
}

Result<std::optional<VideoFrame>> RangeReader::next_frame() {
  if (held_) {
    std::optional<VideoFrame> first = std::move(held_);
    // A moved-from optional still holds a value, so without the reset the next call would return
    // the emptied frame again.
    held_.reset();
    return first;
  }
  if (ended_ || !origin_) return std::optional<VideoFrame>();
  std::optional<VideoFrame> frame = AC_TRY(source_.next_frame());
  if (!frame || place_of(frame->timestamp()) == Place::After) {
    // Nothing after the range is read: the source may be far from its end.
    ended_ = true;
    return std::optional<VideoFrame>();
  }
  return std::optional<VideoFrame>(AC_TRY(rebased(std::move(*frame))));
}

Result<VideoFrame> RangeReader::rebased(VideoFrame frame) const {
  const MediaTimestamp time = AC_TRY(rebase_time(frame.timestamp(), *origin_));
  return VideoFrame::retime(std::move(frame), time);
}

Status warm_up_engine(RangeReader& reader, SegmentationEngine& engine, bool cutout) {
  // The loop stops once the reader holds the range's first frame, which is left for next_frame and
  // not run here.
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
