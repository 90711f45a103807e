// Mask levels, shared by the mask step and the fused tail.
#pragma once

#include <cstdint>

namespace alphacut {

// One mask level: v clamped to [0, 1], times 255 in single precision, rounded half away from
// zero. Branch-free so that row loops vectorise.
inline uint32_t mask_level_of(float v) {
  // First the larger of 0 and v, then the smaller of 1 and that (NaN ends up 0; it is reported
  // separately).
  float c = v > 0.0f ? v : 0.0f;
  c = c < 1.0f ? c : 1.0f;
  const float s = c * 255.0f;
  // s is in [0, 255]: the truncation is exact to represent and s - t is exact, so adding one for
  // a remainder of at least a half is rounding half away from zero, in a vectorisable form.
  const int32_t t = static_cast<int32_t>(s);
  const int32_t m = t + static_cast<int32_t>((s - static_cast<float>(t)) >= 0.5f);
  return static_cast<uint32_t>(m < 255 ? m : 255);
}

}  // namespace alphacut
