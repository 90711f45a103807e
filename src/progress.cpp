// PROGRESS line timing, clamping and two-decimal formatting.
#include "progress.h"

#include <array>
#include <charconv>
#include <cmath>

namespace alphacut {

// Turns frame times into PROGRESS lines on a stream: begin prints a zero line, on_frame prints
// once a second has passed since the last line, and finish adds a closing line unless the end was
// already shown. All go through write_line, which stores the value and time later calls compare
// against.
std::string format_seconds(double seconds) {
  // Large enough for every finite double in fixed notation with two decimals.
  std::array<char, 400> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                    std::chars_format::fixed, 2);
  if (result.ec != std::errc()) return "NaN";
  return std::string(buffer.data(), result.ptr);
}

ProgressReporter::ProgressReporter(std::optional<double> total_seconds, std::ostream& console,
                                   Clock& clock)
    : total_seconds_(total_seconds), console_(console), clock_(clock) {}

// A NaN fails the comparison too and shows as 0.00.
double ProgressReporter::clamp(double value) const {
  // Written out rather than std::max so that -0.0 shows as 0.00.
  double shown = value > 0.0 ? value : 0.0;
  if (total_seconds_ && shown > *total_seconds_) shown = *total_seconds_;
  return shown;
}

void ProgressReporter::write_line(double value, uint64_t frame_count, ClockReading now) {
  const double shown = clamp(value);
  const std::string total = total_seconds_ ? format_seconds(*total_seconds_) : "NaN";
  const std::string line =
      "PROGRESS: " + format_seconds(shown) + "/" + total + " " + std::to_string(frame_count) + "\n";
  console_.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Kept after clamping: a frame at 10.04 of 10.00 is stored as 10.00, so finish adds no second
  // closing line.
  last_reported_seconds_ = shown;
  last_report_time_ = now;
}

void ProgressReporter::begin() {
  write_line(0.0, 0, clock_.now());
}

void ProgressReporter::on_frame(uint64_t frame_count, double seconds, ClockReading now) {
  // Stored even when no line is due, since finish falls back on it without a total.
  current_seconds_ = seconds;
  if (last_report_time_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_report_time_);
    // The cast truncates, so 999 ms counts as 0 and stays silent.
    if (elapsed.count() < 1) return;
  }
  write_line(seconds, frame_count, now);
}

void ProgressReporter::finish(uint64_t frame_count) {
  std::optional<double> final_value = total_seconds_;
  if (!final_value) final_value = current_seconds_;
  if (!final_value) return;
  if (last_reported_seconds_ && std::fabs(*last_reported_seconds_ - *final_value) < 0.005) return;
  write_line(*final_value, frame_count, clock_.now());
}

}  // namespace alphacut
