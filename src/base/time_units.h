// The media platform's unit of time: sample times and durations count 100 nanoseconds.
#pragma once

#include <cstdint>

namespace alphacut {

inline constexpr int64_t kHundredNsPerSecond = 10'000'000;

}  // namespace alphacut
