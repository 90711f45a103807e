#include "engine/onnx/rvm_image.h"

#include <array>
#include <string>

#include "base/checked.h"
#include "base/vector_clones.h"
#include "engine/onnx/half_float.h"

namespace alphacut {
namespace {

// Every byte's half-precision quotient: only 256 inputs exist, so the table is exact by
// construction. Its lookups run scalar but beat the vectorised conversion per element.
const std::array<uint16_t, 256>& half_quotients() {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> out{};
    for (int b = 0; b < 256; ++b) out[b] = float_to_half(static_cast<float>(b) / 255.0f);
    return out;
  }();
  return table;
}

// Start of row y in the frame's data. Offsets grow linearly along a row, so validating the first
// and the last pixel validates every pixel in between.
Result<const uint8_t*> row_pixels(const VideoFrame& frame, uint32_t y) {
  const size_t first = AC_TRY(frame.pixel_offset(0, y));
  AC_TRY(frame.pixel_offset(frame.width() - 1, y));
  return frame.data().data() + first;
}

Result<size_t> plane_size(const VideoFrame& frame) {
  const auto plane = checked_mul<size_t>(frame.width(), frame.height());
  const auto total = plane ? checked_mul<size_t>(*plane, 3) : std::nullopt;
  if (!total) return fail("RVM image tensor size overflowed");
  return *plane;
}

// One row of BGRA pixels into the three planes. A true division, not a multiplication by the
// reciprocal: the quotients must be correctly rounded.
AC_VECTOR_CLONES void quotient_row(const uint8_t* __restrict px, size_t width,
                                   float* __restrict red, float* __restrict green,
                                   float* __restrict blue) {
  for (size_t x = 0; x < width; ++x) {
    blue[x] = static_cast<float>(px[4 * x]) / 255.0f;
    green[x] = static_cast<float>(px[4 * x + 1]) / 255.0f;
    red[x] = static_cast<float>(px[4 * x + 2]) / 255.0f;
  }
}

// As above, each quotient then rounded to half precision.
void quotient_row(const uint8_t* __restrict px, size_t width, uint16_t* __restrict red,
                  uint16_t* __restrict green, uint16_t* __restrict blue) {
  const auto& table = half_quotients();
  for (size_t x = 0; x < width; ++x) {
    blue[x] = table[px[4 * x]];
    green[x] = table[px[4 * x + 1]];
    red[x] = table[px[4 * x + 2]];
  }
}

template <typename Element>
Status planar_image(const VideoFrame& frame, std::vector<Element>& image) {
  const size_t plane = AC_TRY(plane_size(frame));
  // Every element is written below, so a reused buffer needs no clearing.
  image.resize(plane * 3);
  const uint32_t width = frame.width();
  for (uint32_t y = 0; y < frame.height(); ++y) {
    const uint8_t* px = AC_TRY(row_pixels(frame, y));
    Element* red = image.data() + size_t{y} * width;
    quotient_row(px, width, red, red + plane, red + 2 * plane);
  }
  return {};
}

}  // namespace

Status fill_rvm_image(const VideoFrame& frame, std::vector<float>& image) {
  return planar_image(frame, image);
}

Status fill_rvm_image(const VideoFrame& frame, std::vector<uint16_t>& image) {
  return planar_image(frame, image);
}

}  // namespace alphacut
