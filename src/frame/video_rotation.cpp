/*
 * Maps a display angle to one of four rotations, reducing it to 0..359 first so that negative
 * angles and extra turns work.
 */
#include "frame/video_rotation.h"

#include <string>

namespace alphacut {

Result<VideoRotation> rotation_from_degrees(int32_t degrees) {
  int32_t reduced = degrees % 360;
  // The remainder keeps the sign of degrees, so -90 stays -90 and becomes 270 here.
  if (reduced < 0) reduced += 360;
  switch (reduced) {
    case 0:
      return VideoRotation::None;
    case 90:
      return VideoRotation::Rotate90;
    case 180:
      return VideoRotation::Rotate180;
    case 270:
      return VideoRotation::Rotate270;
    default:
      return fail("unsupported video display rotation " + std::to_string(reduced) +
                  " degrees; expected 0, 90, 180, or 270");
  }
}

}  // namespace alphacut
