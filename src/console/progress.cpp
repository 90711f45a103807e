// PROGRESS line timing, clamping and two-decimal formatting.
#include "console/progress.h"

#include <cmath>

#include "cli/time_text.h"
#include "console/human_progress.h"

namespace alphacut {

namespace {

// A terminal's status line is redrawn at most this often; a log gets a line this often.
constexpr std::chrono::milliseconds kRedrawInterval{250};
constexpr std::chrono::seconds kLogInterval{10};

double seconds_between(ClockReading from, ClockReading to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

ProgressReporter::ProgressReporter(std::optional<double> total_seconds, std::ostream& console,
                                   Clock& clock, ProgressView view)
    : total_seconds_(total_seconds), console_(console), clock_(clock), view_(view) {}

ProgressReporter::~ProgressReporter() {
  if (line_open_) write("\n");
}

void ProgressReporter::write(const std::string& text) {
  console_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void ProgressReporter::show_human(uint64_t frame_count, ClockReading now, bool last) {
  if (!last && last_report_time_) {
    const auto interval = view_ == ProgressView::HumanTerminal
                              ? std::chrono::duration_cast<ClockReading::duration>(kRedrawInterval)
                              : std::chrono::duration_cast<ClockReading::duration>(kLogInterval);
    if (now - *last_report_time_ < interval) return;
  }
  const double elapsed = begin_time_ ? seconds_between(*begin_time_, now) : 0.0;
  const HumanProgress status{total_seconds_, current_seconds_, frame_count, elapsed};
  // The last line sums the run up rather than showing it at 100% with nothing left.
  const std::string text =
      last ? human_summary_text(frame_count, elapsed) : human_progress_text(status);
  if (view_ == ProgressView::HumanTerminal) {
    // Back to the line's start, the new text, then the rest of the old one erased.
    write("\r" + text + "\x1b[K" + (last ? "\n" : ""));
    line_open_ = !last;
  } else {
    write(text + "\n");
  }
  last_report_time_ = now;
}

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
  last_reported_seconds_ = shown;
  last_report_time_ = now;
}

void ProgressReporter::begin() {
  const ClockReading now = clock_.now();
  begin_time_ = now;
  if (view_ == ProgressView::Protocol) {
    write_line(0.0, 0, now);
  } else if (view_ == ProgressView::HumanTerminal) {
    show_human(0, now, false);
  } else {
    // A log's first line comes after the first interval.
    last_report_time_ = now;
  }
}

void ProgressReporter::on_frame(uint64_t frame_count, double seconds, ClockReading now) {
  if (from_first_frame_) {
    if (!first_frame_seconds_) first_frame_seconds_ = seconds;
    seconds -= *first_frame_seconds_;
  }
  current_seconds_ = seconds;
  if (view_ != ProgressView::Protocol) {
    show_human(frame_count, now, false);
    return;
  }
  if (last_report_time_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_report_time_);
    if (elapsed.count() < 1) return;
  }
  write_line(seconds, frame_count, now);
}

void ProgressReporter::finish(uint64_t frame_count) {
  if (view_ != ProgressView::Protocol) {
    show_human(frame_count, clock_.now(), true);
    return;
  }
  std::optional<double> final_value = total_seconds_;
  if (!final_value) final_value = current_seconds_;
  if (!final_value) return;
  if (!from_first_frame_ && last_reported_seconds_ &&
      std::fabs(*last_reported_seconds_ - *final_value) < 0.005) {
    return;
  }
  write_line(*final_value, frame_count, clock_.now());
}

}  // namespace alphacut
