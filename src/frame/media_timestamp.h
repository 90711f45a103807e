// An exact presentation time: signed ticks over a positive ticks-per-second timescale.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace alphacut {

class MediaTimestamp {
 public:
  // Returns the timestamp, or fails when timescale <= 0. Any ticks value is accepted.
  static Result<MediaTimestamp> create(int64_t ticks, int32_t timescale);

  int64_t ticks() const { return ticks_; }
  int32_t timescale() const { return timescale_; }
  // ticks / timescale in double precision, as the progress output shows it.
  double seconds() const { return static_cast<double>(ticks_) / static_cast<double>(timescale_); }
  // The time on a clock of `units_per_second`, rounded down (towards minus infinity), so that a
  // position worked out from it is never late. Exact: the result may exceed 64 bits.
  __int128 floor_in(int64_t units_per_second) const {
    const __int128 scaled = __int128{ticks_} * units_per_second;
    __int128 units = scaled / timescale_;
    if (scaled % timescale_ != 0 && scaled < 0) --units;
    return units;
  }

  friend bool operator==(const MediaTimestamp&, const MediaTimestamp&) = default;

 private:
  MediaTimestamp(int64_t ticks, int32_t timescale) : ticks_(ticks), timescale_(timescale) {}
  int64_t ticks_;
  int32_t timescale_;
};

}  // namespace alphacut
