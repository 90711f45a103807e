#include "lanes/shared_progress.h"

#include <algorithm>

namespace alphacut {

SharedProgress::SharedProgress(uint64_t total_frames, std::optional<double> total_seconds,
                               std::ostream& console, Clock& clock, ProgressView view)
    : total_frames_(std::max<uint64_t>(total_frames, 1)),
      total_seconds_(total_seconds),
      reporter_(total_seconds, console, clock, view) {}

void SharedProgress::begin() {
  const std::lock_guard lock(mutex_);
  reporter_.begin();
}

void SharedProgress::on_frame(uint64_t /*lane_frames*/, double /*lane_seconds*/, ClockReading now) {
  const std::lock_guard lock(mutex_);
  ++written_;
  const double done =
      static_cast<double>(std::min(written_, total_frames_)) / static_cast<double>(total_frames_);
  // Without a known length the frame count still moves; the time shows the share of frames done.
  reporter_.on_frame(written_, done * total_seconds_.value_or(0.0), now);
}

void SharedProgress::finish() {
  const std::lock_guard lock(mutex_);
  reporter_.finish(written_);
}

uint64_t SharedProgress::frames() const {
  const std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace alphacut
