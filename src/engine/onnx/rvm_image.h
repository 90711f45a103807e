// The model's image input: a BGRA frame as a dense [1, 3, height, width] RGB tensor in 0..1.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "frame/video_frame.h"

namespace alphacut {

// Fills `image` with planes red, green, blue, each byte divided by 255 in single precision, sized
// to 3 x height x width. The caller may hand in the previous frame's buffer: a buffer of the same
// size is overwritten in place, without a new allocation. Fails with the frame's pixel addressing
// error or when the element count overflows.
Status fill_rvm_image(const VideoFrame& frame, std::vector<float>& image);

// As above, each quotient rounded to half precision (ties to even), as half bit patterns.
Status fill_rvm_image(const VideoFrame& frame, std::vector<uint16_t>& image);

}  // namespace alphacut
