// One frame of the cut-out subject as the model gave it: its colour planes and its alpha, each at
// the model's output size, with the frame's own size and time. The writer scales them to the frame.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/media_timestamp.h"

namespace alphacut {

// How the planes store their values: the model's single precision, or its half precision as raw
// bit patterns; or 16-bit fractions of the value clamped to 0..1 (fraction16), for an output of 8
// bits, which needs no more, at half the memory of single precision.
enum class PlaneElement { F32, F16, U16 };

// `value` clamped to 0..1 (NaN as 0) in 65535ths, rounded to the nearest.
inline uint16_t fraction16(float value) {
  const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
  return static_cast<uint16_t>(clamped * 65535.0f + 0.5f);
}
inline float from_fraction16(uint16_t fraction) {
  return static_cast<float>(fraction) / 65535.0f;
}

// Dense row-major planes of `height` x `width` values each, `channels` planes one after another.
struct ModelPlanes {
  const void* data = nullptr;  // channels * height * width elements of `element`
  PlaneElement element = PlaneElement::F32;
  uint64_t channels = 0;
  uint64_t height = 0;
  uint64_t width = 0;
};

struct CutoutFrame {
  uint32_t width = 0;  // of the decoded frame, which the output picture takes
  uint32_t height = 0;
  MediaTimestamp timestamp;
  ModelPlanes foreground;  // three planes: red, green, blue, nominally 0..1
  ModelPlanes alpha;       // one plane, nominally 0..1
  // Keeps both planes' storage alive (the model runtime's own output values) for as long as any
  // copy of the frame exists; the planes may be read on another thread.
  std::shared_ptr<const void> storage;
};

}  // namespace alphacut
