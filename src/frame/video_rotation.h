// The clockwise quarter-turn a decoded frame needs to be shown upright.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace alphacut {

enum class VideoRotation : uint8_t { None = 0, Rotate90 = 1, Rotate180 = 2, Rotate270 = 3 };

// Maps an angle in degrees (reduced modulo 360, Euclidean) to a rotation; fails for angles that are
// not a multiple of 90, reporting the reduced angle.
Result<VideoRotation> rotation_from_degrees(int32_t degrees);

}  // namespace alphacut
