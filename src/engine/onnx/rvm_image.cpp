#include "engine/onnx/rvm_image.h"

#include <array>
#include <string>

#include "base/checked.h"
#include "engine/onnx/half_float.h"

namespace alphacut {
namespace {

// Every byte's half-precision quotient: only 256 inputs exist, so the table is exact by
// construction and spares a conversion per element.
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

template <typename Element, typename Convert>
Result<std::vector<Element>> planar_image(const VideoFrame& frame, Convert convert) {
  const size_t plane = AC_TRY(plane_size(frame));
  std::vector<Element> image(plane * 3);
  const uint32_t width = frame.width();
  for (uint32_t y = 0; y < frame.height(); ++y) {
    const uint8_t* __restrict px = AC_TRY(row_pixels(frame, y));
    const size_t row = size_t{y} * width;
    Element* __restrict red = image.data() + row;
    Element* __restrict green = red + plane;
    Element* __restrict blue = green + plane;
    for (uint32_t x = 0; x < width; ++x) {
      blue[x] = convert(px[4 * size_t{x}]);
      green[x] = convert(px[4 * size_t{x} + 1]);
      red[x] = convert(px[4 * size_t{x} + 2]);
    }
  }
  return image;
}

}  // namespace

Result<std::vector<float>> rvm_image_f32(const VideoFrame& frame) {
  // A true division, not a multiplication by the reciprocal: the quotients must be exact-rounded.
  return planar_image<float>(frame, [](uint8_t b) { return static_cast<float>(b) / 255.0f; });
}

Result<std::vector<uint16_t>> rvm_image_f16(const VideoFrame& frame) {
  const auto& table = half_quotients();
  return planar_image<uint16_t>(frame, [&table](uint8_t b) { return table[b]; });
}

}  // namespace alphacut
