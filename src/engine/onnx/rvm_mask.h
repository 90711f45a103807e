// The mask step: an alpha matte resampled bilinearly to the frame's size and quantised into a
// gray frame, one byte per pixel.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "frame/video_frame.h"

namespace alphacut {

// A dense row-major alpha plane of `height` x `width` values (the [1, 1, h, w] matte).
template <typename Element>
struct AlphaPlane {
  std::span<const Element> values;  // at least height * width elements
  uint64_t height;
  uint64_t width;
};

// Builds the mask for `frame`: every pixel the level m, the quantised bilinear sample of the
// alpha, with the frame's size and timestamp and a packed row stride. Fails with "RVM alpha output
// contained a non-finite value" when a sample is NaN or infinite, and with the frame constructor's
// errors. Half-precision planes hold bit patterns.
Result<VideoFrame> rvm_mask(const AlphaPlane<float>& alpha, const VideoFrame& frame);
Result<VideoFrame> rvm_mask(const AlphaPlane<uint16_t>& alpha, const VideoFrame& frame);

// One mask level: v clamped to [0, 1], times 255 in single precision, rounded half away from zero.
uint8_t quantize_alpha(float v);

}  // namespace alphacut
