// The program's units of time, defined once: the media platform's sample times and durations
// count 100 nanoseconds; time ranges and offsets count nanoseconds.
#pragma once

#include <cstdint>

namespace alphacut {

inline constexpr int64_t kHundredNsPerSecond = 10'000'000;
inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// How a time is rounded when it moves to another clock; every conversion names one.
enum class Rounding {
  Down,        // towards minus infinity: a position worked out from it is never late
  Nearest,     // to the nearest unit, halves away from zero
  TowardZero,  // the quotient truncated
};

}  // namespace alphacut
