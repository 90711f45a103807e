/*
 * Works out the last picture's duration and takes stamps out of the queue, from its front or by
 * time.
 */
#include "base/picture_hold.h"

#include <algorithm>

namespace alphacut {

std::optional<int64_t> last_held_duration(int64_t held, std::optional<int64_t> end,
                                          std::optional<int64_t> previous) {
  if (end) {
    const __int128 to_end = held_duration(held, *end);
    // The 128-bit distance is range-checked before narrowing: held 100 with end 130 gives 30,
    // while end 100 gives 0 and falls through to `previous`.
    if (to_end >= 1 && to_end <= INT64_MAX) return static_cast<int64_t>(to_end);
  }
  return previous;
}

PictureStamps::Stamp PictureStamps::take_front() {
  const Stamp front = stamps_.front();
  stamps_.pop_front();
  return front;
}

std::optional<int64_t> PictureStamps::take_duration_at(int64_t time) {
  const auto found =
      std::ranges::find_if(stamps_, [time](const Stamp& stamp) { return stamp.time == time; });
  if (found == stamps_.end()) return std::nullopt;
  const std::optional<int64_t> duration = found->duration;
  stamps_.erase(found);
  return duration;
}

}  // namespace alphacut
