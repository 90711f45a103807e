/*
 * Works out the size and scale factors of the network's head for one frame size by evaluating the
 * plan's size expressions on a 1 x 3 x height x width image. Scales take precedence: if they fail
 * to evaluate or are unusable the result is nothing, and explicit sizes are consulted only when
 * scales are absent or evaluate to no elements.
 */
#include <cmath>

#include "engine/onnx/rvm_split_plan.h"

namespace alphacut {

std::optional<HeadSize> head_size(const RvmSplitPlan& plan, uint32_t width, uint32_t height,
                                  float ratio) {
  const std::vector<std::vector<int64_t>> shapes = {{1, 3, height, width}};
  if (!plan.head_scales.empty()) {
    const auto scales = evaluate(plan.head_scales, shapes, ratio);
    if (!scales) return std::nullopt;
    if (scales->size() != 0) {
      // The runtime's rule: the output size is the scale times the input size, truncated.
      if (!scales->is_float || scales->size() != 4 || scales->floats[0] != 1.0f ||
          scales->floats[1] != 1.0f) {
        return std::nullopt;
      }
      const float sy = scales->floats[2];
      const float sx = scales->floats[3];
      // The negated comparisons also reject NaN, which a plain `sy <= 0` would let through.
      if (!(sy > 0.0f) || !(sx > 0.0f) || !std::isfinite(sy) || !std::isfinite(sx)) {
        return std::nullopt;
      }
      // A height of 1079 at scale 0.25 gives 269.75, which the cast below cuts to 269.
      const float h = sy * static_cast<float>(height);
      const float w = sx * static_cast<float>(width);
      // Anything under 1 would truncate to 0; the upper limit keeps the casts within uint32_t.
      if (!(h >= 1.0f) || !(w >= 1.0f) || h > 1e9f || w > 1e9f) return std::nullopt;
      return HeadSize{static_cast<uint32_t>(h), static_cast<uint32_t>(w), sy, sx};
    }
  }
  if (plan.head_sizes.empty()) return std::nullopt;
  const auto sizes = evaluate(plan.head_sizes, shapes, ratio);
  if (!sizes || sizes->is_float || sizes->size() != 4 || sizes->ints[0] != 1 ||
      sizes->ints[1] != 3) {
    return std::nullopt;
  }
  const int64_t h = sizes->ints[2];
  const int64_t w = sizes->ints[3];
  // Checked while still 64-bit, so the narrowing below cannot wrap.
  if (h < 1 || w < 1 || h > (int64_t{1} << 30) || w > (int64_t{1} << 30)) return std::nullopt;
  // With sizes, the runtime's scale is the ratio of the two lengths in single precision.
  return HeadSize{static_cast<uint32_t>(h), static_cast<uint32_t>(w),
                  static_cast<float>(h) / static_cast<float>(height),
                  static_cast<float>(w) / static_cast<float>(width)};
}

}  // namespace alphacut
