// The model's image input: a BGRA frame as a dense [1, 3, height, width] RGB tensor in 0..1.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "frame/video_frame.h"

namespace alphacut {

// Planes red, green, blue, each byte divided by 255 in single precision. Fails with the frame's
// pixel addressing error or when the element count overflows.
Result<std::vector<float>> rvm_image_f32(const VideoFrame& frame);

// As rvm_image_f32, each quotient rounded to half precision (ties to even), as half bit patterns.
Result<std::vector<uint16_t>> rvm_image_f16(const VideoFrame& frame);

}  // namespace alphacut
