// An exact presentation time: signed ticks over a positive ticks-per-second timescale.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/time_units.h"

namespace alphacut {

class MediaTimestamp {
 public:
  // Returns the timestamp, or fails when timescale <= 0. Any ticks value is accepted.
  static Result<MediaTimestamp> create(int64_t ticks, int32_t timescale);

  int64_t ticks() const { return ticks_; }
  int32_t timescale() const { return timescale_; }
  // ticks / timescale in double precision, as the progress output shows it.
  double seconds() const { return static_cast<double>(ticks_) / static_cast<double>(timescale_); }
  // The time on a clock of `units_per_second` (positive, below 2^63), rounded as `rounding` says:
  // the one conversion of a timestamp to another clock. The result may exceed 64 bits.
  __int128 in_units(int64_t units_per_second, Rounding rounding) const;

  friend bool operator==(const MediaTimestamp&, const MediaTimestamp&) = default;

 private:
  MediaTimestamp(int64_t ticks, int32_t timescale) : ticks_(ticks), timescale_(timescale) {}
  int64_t ticks_;
  int32_t timescale_;
};

}  // namespace alphacut
