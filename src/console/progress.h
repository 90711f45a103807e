// PROGRESS lines of the console protocol: the first line, at most one line per second from the
// frame loop, and the closing line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace alphacut {

// A reading of a clock that never goes backwards.
using ClockReading = std::chrono::steady_clock::time_point;

// The monotonic clock the driver reads; tests substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading now() = 0;
};

// The process's steady clock.
class SteadyClock final : public Clock {
 public:
  ClockReading now() override { return std::chrono::steady_clock::now(); }
};

// Where progress goes: PROGRESS lines for a calling program, or a status line for a person,
// redrawn in place on a terminal and written as a plain line every 10 seconds elsewhere.
enum class ProgressView { Protocol, HumanTerminal, HumanLog };

// What the frame loop tells about each frame it writes: the frames written so far, the frame's
// time in seconds and when it was written.
class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void on_frame(uint64_t frame_count, double seconds, ClockReading now) = 0;
};

// Progress state of one run. Writes each PROGRESS line to `console` as one write.
class ProgressReporter final : public FrameObserver {
 public:
  // `total_seconds` is the input's duration, absent when the decoder has none.
  ProgressReporter(std::optional<double> total_seconds, std::ostream& console, Clock& clock,
                   ProgressView view = ProgressView::Protocol);
  // Ends a status line left open on a terminal, so that what follows starts on a line of its own.
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // For a piece of a split run: shown values count from the first written frame's time, over the
  // piece's own length as the total, and the closing line is always written. Call before `begin`.
  void count_from_first_frame() { from_first_frame_ = true; }

  // Reads the clock and writes the first line (0.00, frame count 0). Always writes.
  void begin();
  // Per-frame update: writes a line only when none was written yet or one second or more has
  // passed since the previous one.
  void on_frame(uint64_t frame_count, double seconds, ClockReading now) override;
  // Writes the closing line unless it would repeat the last shown value (within 0.005); a piece's
  // closing line is always written, so that the last line carries the final frame count.
  void finish(uint64_t frame_count);

 private:
  double clamp(double value) const;
  void write_line(double value, uint64_t frame_count, ClockReading now);
  void show_human(uint64_t frame_count, ClockReading now, bool last);
  void write(const std::string& text);

  std::optional<double> total_seconds_;
  std::optional<double> last_reported_seconds_;
  std::optional<double> current_seconds_;
  std::optional<ClockReading> last_report_time_;
  std::ostream& console_;
  Clock& clock_;
  ProgressView view_;
  std::optional<ClockReading> begin_time_;
  bool line_open_ = false;  // a terminal status line waits for its line feed
  bool from_first_frame_ = false;
  std::optional<double> first_frame_seconds_;
};

}  // namespace alphacut
