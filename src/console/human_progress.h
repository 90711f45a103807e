// The progress a person reads: percentage, frames, speed, time spent and time left, as one short
// line (under 80 columns, so that a terminal redraws it in place without wrapping).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace alphacut {

struct HumanProgress {
  std::optional<double> total_seconds;    // the part of the input being written, when known
  std::optional<double> current_seconds;  // the latest written frame's time
  uint64_t frames = 0;
  double elapsed_seconds = 0;  // wall-clock time since the run's progress began
};

// "Progress: 42%, 126 frames, 25.3 fps, 0:05 elapsed, about 0:07 left". The percentage and the
// time left need a known total, the time left also a frame past 0; the speed needs time elapsed.
std::string human_progress_text(const HumanProgress& progress);

// "Done: 1,234 frames in 1:02, 19.8 fps": the closing line of a finished run, the count grouped in
// thousands. The speed needs time elapsed.
std::string human_summary_text(uint64_t frames, double elapsed_seconds);

// Whole seconds as M:SS, or H:MM:SS from an hour up.
std::string clock_text(double seconds);

}  // namespace alphacut
