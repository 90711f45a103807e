#include "engine/onnx/downsample_ratio.h"

#include <algorithm>

namespace alphacut {

float automatic_downsample_ratio(uint32_t width, uint32_t height) {
  // The model's internal resolution the authors aim for: the longer side brought to 512 pixels.
  constexpr uint32_t kTargetSide = 512;
  const uint32_t longer = std::max(width, height);
  if (longer <= kTargetSide) return 1.0f;
  return static_cast<float>(kTargetSide) / static_cast<float>(longer);
}

}  // namespace alphacut
