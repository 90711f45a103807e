#include "engine/onnx/rvm_image.h"

#include <bit>
#include <string>

#include "base/checked.h"
#include "base/row_bands.h"
#include "base/vector_clones.h"

namespace alphacut {
namespace {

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

// The half of b / 255 for one byte, in a form that vectorises: every quotient but 0 is at least
// 1/255, above the smallest normal half, so only the normal rounding (exponent rebiased, the 13
// dropped mantissa bits rounded to even) and zero occur. Equal to float_to_half of the quotient
// for all 256 bytes, which the tests check exhaustively.
inline uint16_t half_quotient(uint8_t byte) {
  const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(byte) / 255.0f);
  const uint32_t normal = (bits - 0x38000000u + 0xfffu + ((bits >> 13) & 1u)) >> 13;
  return static_cast<uint16_t>(byte == 0 ? 0u : normal);
}

// As above, each quotient then rounded to half precision.
AC_VECTOR_CLONES void quotient_row(const uint8_t* __restrict px, size_t width,
                                   uint16_t* __restrict red, uint16_t* __restrict green,
                                   uint16_t* __restrict blue) {
  for (size_t x = 0; x < width; ++x) {
    blue[x] = half_quotient(px[4 * x]);
    green[x] = half_quotient(px[4 * x + 1]);
    red[x] = half_quotient(px[4 * x + 2]);
  }
}

template <typename Element>
Status planar_image(const VideoFrame& frame, std::vector<Element>& image) {
  const size_t plane = AC_TRY(plane_size(frame));
  // Every element is written below, so a reused buffer needs no clearing.
  image.resize(plane * 3);
  // Rows are proved in order first, so a failure is the first failing row's, then filled in
  // parallel bands.
  for (uint32_t y = 0; y < frame.height(); ++y) AC_TRY(row_pixels(frame, y));
  const uint32_t width = frame.width();
  const uint8_t* pixels = frame.data().data();
  const size_t stride = frame.bytes_per_row();
  Element* planes = image.data();
  for_each_row_band(frame.height(), kMinRowsPerBand, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      Element* red = planes + y * width;
      quotient_row(pixels + y * stride, width, red, red + plane, red + 2 * plane);
    }
  });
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
