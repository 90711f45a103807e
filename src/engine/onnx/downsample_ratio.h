// The automatic downsample ratio: the one the model's authors recommend for a frame size.
#pragma once

#include <cstdint>

namespace alphacut {

// min(1, 512 / longer side) for a width x height frame, in single precision: the longer side
// converted to a 32-bit float (exact up to 2^24), then one division rounded to nearest. Sides of
// 512 or less give exactly 1; every result lies in (0, 1], so the engine accepts it.
float automatic_downsample_ratio(uint32_t width, uint32_t height);

}  // namespace alphacut
