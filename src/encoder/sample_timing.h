// Encoder-side timing: 100-ns times, stream parameters from the first frame, and the scheme that
// holds each frame back until the next one gives its duration and stamps encoded output in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/picture_hold.h"
#include "encoder/nv12.h"
#include "frame/media_timestamp.h"
#include "frame/video_frame.h"

namespace alphacut {

// A signed count of 100 nanoseconds, the unit of sample times and durations.
using MfTime = int64_t;

// Duration of a lone last frame when nothing better is known: 1/30 s, rounded down.
inline constexpr MfTime kFallbackFrameDuration = 333333;

// Rounds `timestamp` to the nearest 100 ns, halves away from zero; fails outside 64 bits.
Result<MfTime> to_mf_time(MediaTimestamp timestamp);

// The duration of a held frame at `previous` whose successor starts at `pts`. Fails when the times
// do not increase, or when they lie further apart than a 64-bit duration holds.
Result<MfTime> duration_between(MfTime previous, MfTime pts);

// The duration of the last frame, at `pending_pts`: up to `end_time` when that lies after it (the
// end time is only a hint: a distance that does not fit is ignored like one below 1), else the
// duration of the frame before, else kFallbackFrameDuration.
MfTime last_frame_duration(MfTime pending_pts, std::optional<MfTime> end_time,
                           std::optional<MfTime> previous_duration);

struct FrameRate {
  uint32_t numerator;
  uint32_t denominator;
  friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

// The rate that describes the stream to the encoder: timescale / 1000 for 1..90000 when 30000 is
// not a multiple of the timescale, else 30 / 1. Sample times carry the real timing.
FrameRate nominal_frame_rate(int32_t timescale);

// Bits per second: 4 per pixel, clamped to 1,000,000..20,000,000.
uint32_t average_bitrate(uint32_t width, uint32_t height);

struct StreamParameters {
  uint32_t width;
  uint32_t height;
  FrameRate frame_rate;
  uint32_t average_bitrate;
};

// The parameters fixed by the first frame; fails for odd dimensions.
Result<StreamParameters> stream_parameters(const VideoFrame& first);

// The time and duration a submitted sample is written with.
struct QueuedSample {
  MfTime pts;
  MfTime duration;
  friend bool operator==(const QueuedSample&, const QueuedSample&) = default;
};

// Submitted samples whose encoded output has not been written yet, oldest first.
class SampleQueue {
 public:
  void push(QueuedSample sample) { entries_.push(sample.pts, sample.duration); }
  // Removes and returns the oldest entry; fails when the encoder produced more than it was given.
  Result<QueuedSample> take_front();
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  PictureStamps entries_;
};

// The encoder behind the timing scheme, called in the order check_ready, encode, collect.
class SampleEncoder {
 public:
  virtual ~SampleEncoder() = default;
  // Checked once a pending frame has been taken, before it is converted.
  virtual Status check_ready() = 0;
  // Hands one NV12 picture to the encoder, which may keep it (shared) instead of copying it;
  // success means it was accepted.
  virtual Status encode(const Nv12Picture& nv12, MfTime pts, MfTime duration) = 0;
  // Writes every encoded sample the encoder has ready, each stamped from `queue`.
  virtual Status collect(SampleQueue& queue, bool end_of_stream) = 0;
};

// The hold rule (base/picture_hold.h) as both encoder stages keep it: a frame is held until the
// next one's time gives its duration; the last one's duration comes from the end time, else the
// duration written before it, else kFallbackFrameDuration. The caller keeps the held frame's
// pixels; this keeps its time.
class HoldTimeline {
 public:
  // Stores the stream's end time (absent clears it); on failure the old value stays.
  Status set_end_time(std::optional<MediaTimestamp> end_time);
  // The held frame's duration now that a frame at `pts` follows; absent when none is held. Fails
  // as duration_between does.
  Result<std::optional<MfTime>> duration_until(MfTime pts) const;
  // The held frame's duration as the stream's last (only while one is held).
  MfTime last_duration_for_held() const;

  // A frame at `pts` is held from now on.
  void hold(MfTime pts) { held_ = pts; }
  // The held frame was taken to be written; returns its time (only while one is held).
  MfTime take_held();
  // A frame went out with `duration`: the last frame's fallback from now on.
  void written(MfTime duration) { last_duration_ = duration; }

  std::optional<MfTime> held_pts() const { return held_; }
  std::optional<MfTime> last_duration() const { return last_duration_; }
  std::optional<MfTime> end_time() const { return end_time_; }

 private:
  std::optional<MfTime> held_;
  std::optional<MfTime> last_duration_;
  std::optional<MfTime> end_time_;
};

// Holds the frame size, the held-back frame, its timing and the queue.
class FrameTimeline {
 public:
  // Stores the stream's end time (absent clears it); on failure the old value stays.
  Status set_end_time(std::optional<MediaTimestamp> end_time);
  // Fixes the size every frame must have (done once the encoder is set up).
  void set_size(uint32_t width, uint32_t height);

  // Size test, time conversion, strictly-increasing test, conversion to NV12, submission of the
  // held frame with the measured duration, then the frame is held. A rejected frame leaves the
  // state unchanged.
  Status accept(const VideoFrame& frame, SampleEncoder& encoder);
  // Submits the held frame, if any, with the last-frame duration: up to the end time, else the
  // previous duration, else kFallbackFrameDuration.
  Status submit_last(SampleEncoder& encoder);
  // Submits the held frame with `duration`; the frame is consumed once taken, whatever follows.
  Status submit_pending(MfTime duration, SampleEncoder& encoder);

  SampleQueue& queue() { return queue_; }
  const SampleQueue& queue() const { return queue_; }
  std::optional<MfTime> pending_pts() const { return timing_.held_pts(); }
  std::optional<MfTime> last_duration() const { return timing_.last_duration(); }
  std::optional<MfTime> end_time() const { return timing_.end_time(); }

 private:
  struct Size {
    uint32_t width;
    uint32_t height;
  };
  std::optional<Size> size_;
  std::optional<Nv12Picture> pending_;  // the held frame as NV12, while timing_ holds one
  HoldTimeline timing_;
  SampleQueue queue_;
};

}  // namespace alphacut
