// One progress report over the frames of every lane of a run.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>

#include "console/progress.h"

namespace alphacut {

// Counts the frames every lane writes and reports them as one run's: the shown time is the
// fraction of all frames written times the run's length, so that the one-second rule, the
// percentages and the closing line behave as in a run in one lane. Safe to call from any lane.
class SharedProgress final : public FrameObserver {
 public:
  SharedProgress(uint64_t total_frames, std::optional<double> total_seconds, std::ostream& console,
                 Clock& clock, ProgressView view);

  void begin();
  // A lane wrote a frame; its own count and time are not used.
  void on_frame(uint64_t lane_frames, double lane_seconds, ClockReading now) override;
  void finish();
  uint64_t frames() const;

 private:
  mutable std::mutex mutex_;
  uint64_t total_frames_;
  std::optional<double> total_seconds_;
  uint64_t written_ = 0;
  ProgressReporter reporter_;
};

}  // namespace alphacut
