// The program's units of time, defined once: the media platform's sample times and durations
// count 100 nanoseconds; time ranges and offsets count nanoseconds.
#pragma once

#include <cstdint>

namespace alphacut {

inline constexpr int64_t kHundredNsPerSecond = 10'000'000;
inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace alphacut
