// The one bridge between the platform's clocks and FFmpeg's rational time bases: every time that
// moves to or from an FFmpeg time base goes through here, with its rounding named.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "base/time_units.h"

namespace alphacut::platform {

// The platform's 100-ns clock as an FFmpeg time base.
inline constexpr AVRational kHundredNsTimeBase{1, static_cast<int>(kHundredNsPerSecond)};

// Whether INT64_MIN (FFmpeg's "no time") and INT64_MAX pass through unchanged, as the limits of
// the clock, or are rescaled like any other value.
enum class Limits { Rescaled, Kept };

// `ticks` of `from` as ticks of `to`, rounded as `rounding` says. Both time bases positive.
int64_t rescale_ticks(int64_t ticks, AVRational from, AVRational to, Rounding rounding,
                      Limits limits = Limits::Rescaled);

// A time in 100-ns units as ticks of `base`.
inline int64_t to_av_ticks(int64_t hundred_ns, AVRational base, Rounding rounding,
                           Limits limits = Limits::Rescaled) {
  return rescale_ticks(hundred_ns, kHundredNsTimeBase, base, rounding, limits);
}

// Ticks of `base` as a time in 100-ns units.
inline int64_t from_av_ticks(int64_t ticks, AVRational base, Rounding rounding,
                             Limits limits = Limits::Rescaled) {
  return rescale_ticks(ticks, base, kHundredNsTimeBase, rounding, limits);
}

}  // namespace alphacut::platform
