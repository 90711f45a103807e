/*
 * Builds timestamps over a positive timescale alone, and converts them to other clocks in 128-bit
 * arithmetic whose rounding relies on that positive divisor.
 */
#include "frame/media_timestamp.h"

#include <string>

namespace alphacut {

Result<MediaTimestamp> MediaTimestamp::create(int64_t ticks, int32_t timescale) {
  if (timescale <= 0) {
    return fail("media timestamp timescale must be positive, got " + std::to_string(timescale));
  }
  return MediaTimestamp(ticks, timescale);
}

__int128 MediaTimestamp::in_units(int64_t units_per_second, Rounding rounding) const {
  const __int128 scaled = __int128{ticks_} * units_per_second;
  switch (rounding) {
    case Rounding::Down: {
      __int128 units = scaled / timescale_;
      // Division truncates toward zero, so a negative inexact quotient needs one less: -7 / 2
      // gives -3, lowered to -4.
      if (scaled % timescale_ != 0 && scaled < 0) --units;
      return units;
    }
    case Rounding::Nearest: {
      // The half takes the sign of the value, so ties move away from zero: -5 / 2 becomes (-5 - 1)
      // / 2 = -3.
      const __int128 half = scaled < 0 ? -(timescale_ / 2) : timescale_ / 2;
      return (scaled + half) / timescale_;
    }
    case Rounding::TowardZero:
      break;
  }
  return scaled / timescale_;
}

}  // namespace alphacut
