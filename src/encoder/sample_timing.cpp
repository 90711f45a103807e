/*
 * Turns media timestamps into 100-ns sample times and feeds frames to an encoder one step late,
 * because a frame's duration is known only once its successor arrives. FrameTimeline::accept
 * submits the held frame with the gap up to the new one, then holds the new one; submit_last
 * flushes the final frame. HoldTimeline keeps the held time and FrameTimeline the held pixels, so
 * both must be filled and emptied together. set_size has to come before the first accept, which
 * fails without a size.
 */
#include "encoder/sample_timing.h"

#include <algorithm>
#include <string>

#include "base/time_units.h"

namespace alphacut {
namespace {

std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

Result<MfTime> to_mf_time(MediaTimestamp timestamp) {
  const __int128 q = timestamp.in_units(kHundredNsPerSecond, Rounding::Nearest);
  // Tested while still 128 bits wide: narrowing first could turn an out-of-range time into a
  // plausible one.
  if (q < INT64_MIN || q > INT64_MAX)
    return fail("media timestamp is outside Media Foundation range");
  return static_cast<MfTime>(q);
}

FrameRate nominal_frame_rate(int32_t timescale) {
  // The range test comes first so that a zero timescale never reaches the modulo. 24000 leaves
  // 6000 and gives 24000/1000; 1000 and 30000 leave 0 and give 30/1.
  if (timescale >= 1 && timescale <= 90000 && 30000 % timescale != 0) {
    return {static_cast<uint32_t>(timescale), 1000};
  }
  return {30, 1};
}

uint32_t average_bitrate(uint32_t width, uint32_t height) {
  const uint64_t pixels = std::min<uint64_t>(uint64_t{width} * height, UINT32_MAX);
  if (pixels >= (uint64_t{1} << 30)) return 20'000'000;
  // 1920x1080 is 2,073,600 pixels and gives 8,294,400; 640x360 would give 921,600 and is raised to
  // 1,000,000.
  return static_cast<uint32_t>(std::clamp<uint64_t>(pixels * 4, 1'000'000, 20'000'000));
}

Result<StreamParameters> stream_parameters(const VideoFrame& first) {
  if (first.width() % 2 != 0 || first.height() % 2 != 0) {
    return fail("Media Foundation H.264 encoding requires even dimensions, got " +
                size_text(first.width(), first.height()));
  }
  return StreamParameters{first.width(), first.height(),
                          nominal_frame_rate(first.timestamp().timescale()),
                          average_bitrate(first.width(), first.height())};
}

Result<QueuedSample> SampleQueue::take_front() {
  if (entries_.empty()) return fail("Media Foundation H.264 encoder produced an unexpected sample");
  const PictureStamps::Stamp front = entries_.take_front();
  // The duration is present because push, the only way into the queue, takes one with each sample.
  return QueuedSample{front.time, *front.duration};
}

Status HoldTimeline::set_end_time(std::optional<MediaTimestamp> end_time) {
  if (!end_time) {
    end_time_.reset();
    return {};
  }
  end_time_ = AC_TRY(to_mf_time(*end_time));
  return {};
}

Result<MfTime> duration_between(MfTime previous, MfTime pts) {
  const __int128 distance = held_duration(previous, pts);
  if (distance < 1) {
    return fail("video frame timestamps must be strictly increasing; previous PTS was " +
                std::to_string(previous) + ", current PTS is " + std::to_string(pts));
  }
  // Two valid times can lie too far apart: from INT64_MIN to 0 is 2^63, one more than fits.
  if (distance > INT64_MAX) {
    return fail("video frame duration overflowed; previous PTS was " + std::to_string(previous) +
                ", current PTS is " + std::to_string(pts));
  }
  return static_cast<MfTime>(distance);
}

void FrameTimeline::set_size(uint32_t width, uint32_t height) {
  size_ = Size{width, height};
}

Result<std::optional<MfTime>> HoldTimeline::duration_until(MfTime pts) const {
  // Nothing held is a success with an empty value, which lets accept take the first frame without
  // submitting anything.
  if (!held_) return std::optional<MfTime>();
  return std::optional<MfTime>(AC_TRY(duration_between(*held_, pts)));
}

MfTime HoldTimeline::last_duration_for_held() const {
  return last_frame_duration(*held_, end_time_, last_duration_);
}

MfTime HoldTimeline::take_held() {
  const MfTime pts = *held_;
  held_.reset();
  return pts;
}

Status FrameTimeline::set_end_time(std::optional<MediaTimestamp> end_time) {
  return timing_.set_end_time(end_time);
}

Status FrameTimeline::accept(const VideoFrame& frame, SampleEncoder& encoder) {
  if (!size_ || size_->width != frame.width() || size_->height != frame.height()) {
    const Size fixed = size_.value_or(Size{0, 0});
    return fail("all encoded frames must have the same dimensions; encoder is " +
                size_text(fixed.width, fixed.height) + ", frame is " +
                size_text(frame.width(), frame.height()));
  }
  const MfTime pts = AC_TRY(to_mf_time(frame.timestamp()));
  const std::optional<MfTime> duration = AC_TRY(timing_.duration_until(pts));
  // The frame is held as the NV12 image it will be encoded as: smaller than the frame, and the
  // caller's frame is read only once. The conversion depends on nothing but the pixels, so doing
  // it now gives the bytes doing it at submission would. Each picture is new: the encoder may still
  // hold the one before.
  Nv12Picture nv12 = AC_TRY(nv12_picture(frame));
  // If this fails, the new frame is not held, and the old one has already been taken by
  // submit_pending.
  if (duration) AC_TRY(submit_pending(*duration, encoder));
  pending_ = std::move(nv12);
  timing_.hold(pts);
  return {};
}

MfTime last_frame_duration(MfTime pending_pts, std::optional<MfTime> end_time,
                           std::optional<MfTime> previous_duration) {
  return last_held_duration(pending_pts, end_time, previous_duration)
      .value_or(kFallbackFrameDuration);
}

Status FrameTimeline::submit_last(SampleEncoder& encoder) {
  if (!pending_) return {};
  return submit_pending(timing_.last_duration_for_held(), encoder);
}

Status FrameTimeline::submit_pending(MfTime duration, SampleEncoder& encoder) {
  if (duration < 1) {
    return fail("encoded frame duration must be positive, got " + std::to_string(duration));
  }
  if (!pending_) return fail("encoder did not have a pending frame to write");
  const Nv12Picture nv12 = std::move(*pending_);
  // Moving from an optional leaves it engaged, so the reset is what marks the slot empty, in step
  // with take_held below.
  pending_.reset();
  const MfTime pts = timing_.take_held();
  AC_TRY(encoder.check_ready());
  AC_TRY(encoder.encode(nv12, pts, duration));
  // Queued only after encode succeeds, so that no entry lacks a picture, and before collect, which
  // takes its stamps from the queue.
  queue_.push({pts, duration});
  timing_.written(duration);
  return encoder.collect(queue_, false);
}

}  // namespace alphacut
