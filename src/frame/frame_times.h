// The presentation times of a video track's frames, as its container states them.
#pragma once

#include <cstdint>
#include <vector>

namespace alphacut {

struct FrameTimes {
  int32_t timescale = 1;       // ticks per second, positive
  std::vector<int64_t> ticks;  // one per frame, in presentation order (ascending)
};

}  // namespace alphacut
