/*
 * Builds a person's progress line and the closing line of a run as plain strings. Both texts share
 * the same helpers for the frame count, the speed and the clock, so the two read alike. Nothing is
 * kept between calls: each text depends only on its arguments, and a part whose input is missing
 * is left out.
 */
#include "console/human_progress.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace alphacut {
namespace {

std::string two_digits(int64_t value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// Frames per second with one decimal, as ", 19.8 fps"; empty when no time has passed.
std::string rate_text(uint64_t frames, double elapsed_seconds) {
  if (elapsed_seconds <= 0) return {};
  std::array<char, 32> rate{};
  std::snprintf(rate.data(), rate.size(), "%.1f", static_cast<double>(frames) / elapsed_seconds);
  return std::string(", ") + rate.data() + " fps";
}

std::string frames_text(const std::string& count, uint64_t frames) {
  return count + (frames == 1 ? " frame" : " frames");
}

// "1,234,567": digits grouped in threes.
std::string grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right so the positions still to visit stay valid: 1234567 becomes 1234,567 and
  // then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::string human_summary_text(uint64_t frames, double elapsed_seconds) {
  return "Done: " + frames_text(grouped(frames), frames) + " in " + clock_text(elapsed_seconds) +
         rate_text(frames, elapsed_seconds);
}

std::string clock_text(double seconds) {
  // Fractions are dropped, negatives become 0, and the upper bound keeps the cast within 64 bits.
  // 3725.9 gives 1 hour, 62 % 60 = 2 minutes and 5 seconds, shown as 1:02:05.
  const auto whole = static_cast<int64_t>(std::clamp(std::floor(seconds), 0.0, 1e12));
  const int64_t hours = whole / 3600;
  const int64_t minutes = whole / 60 % 60;
  const std::string rest = two_digits(whole % 60);
  if (hours > 0) return std::to_string(hours) + ":" + two_digits(minutes) + ":" + rest;
  return std::to_string(minutes) + ":" + rest;
}

std::string human_progress_text(const HumanProgress& progress) {
  std::string text = "Progress: ";
  const double done = std::max(progress.current_seconds.value_or(0.0), 0.0);
  // A total of zero or less counts as unknown, which also keeps it out of the division below.
  const bool known = progress.total_seconds && *progress.total_seconds > 0;
  if (known) {
    const double share = std::clamp(done / *progress.total_seconds, 0.0, 1.0);
    text += std::to_string(static_cast<int>(std::floor(share * 100))) + "%, ";
  }
  text += frames_text(std::to_string(progress.frames), progress.frames);
  text += rate_text(progress.frames, progress.elapsed_seconds);
  text += ", " + clock_text(progress.elapsed_seconds) + " elapsed";
  if (known && done > 0) {
    // Assumes the rest runs at the speed so far: 4 of 10 seconds done in 5 gives 5 * 6 / 4 = 7.5,
    // shown as 0:07.
    const double left =
        progress.elapsed_seconds * std::max(*progress.total_seconds - done, 0.0) / done;
    text += ", about " + clock_text(left) + " left";
  }
  return text;
}

}  // namespace alphacut
