/*
 * Turns a matte into a gray frame in one pass over bands of output rows: each band scales a row,
 * quantises it straight into the shared pixel buffer and notes whether its samples were finite.
 * The bands meet only in that buffer, where their rows don't overlap, and in one flag, which is
 * read after the loop and decides between the frame and an error.
 */
#include "engine/onnx/rvm_mask.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <type_traits>

#include "base/checked.h"
#include "base/row_bands.h"
#include "base/vector_clones.h"
#include "engine/onnx/rvm_levels.h"
#include "frame/plane_scaler.h"

namespace alphacut {
namespace {

inline uint32_t quantize(float v) {
  return mask_level_of(v);
}

// Quantises one scaled row into mask levels. Returns false when any value is not finite.
// Branch-free so that it vectorises.
AC_VECTOR_CLONES bool quantize_row(const float* __restrict values, uint8_t* __restrict out,
                                   size_t width) {
  uint32_t non_finite = 0;
  for (size_t x = 0; x < width; ++x) {
    const float v = values[x];
    // NaN fails every comparison, so the negated test catches it along with both infinities. It
    // must look at v itself: the level hides the problem, as NaN becomes 0 and +infinity 255.
    non_finite |= static_cast<uint32_t>(!(std::fabs(v) <= FLT_MAX));
    out[x] = static_cast<uint8_t>(quantize(v));
  }
  return non_finite == 0;
}

// Anything but float is tagged F16, so a further element type would need its own case here.
template <typename Element>
constexpr PlaneElement kElement =
    std::is_same_v<Element, float> ? PlaneElement::F32 : PlaneElement::F16;

template <typename Element>
Result<VideoFrame> build_mask(const AlphaPlane<Element>& alpha, const VideoFrame& frame) {
  const uint32_t width = frame.width();
  const uint32_t height = frame.height();
  // An overflowing product, an empty plane and too few values all fail here; surplus values are
  // ignored.
  const auto count = checked_mul<uint64_t>(alpha.height, alpha.width);
  if (!count || *count == 0 || alpha.values.size() < *count) {
    return fail("RVM alpha plane does not match its shape");
  }
  const PlaneScaleMap map(alpha.width, alpha.height, width, height);
  const PlaneView plane{alpha.values.data(), kElement<Element>, alpha.height, alpha.width};
  if (width >= (uint32_t{1} << 30)) return fail("mask row width overflowed");
  const uint32_t stride = width;
  const auto size = checked_mul<size_t>(stride, height);
  if (!size) return fail("mask size overflowed");
  PixelBytes pixels(*size);  // every byte is written below
  std::atomic<bool> finite{true};
  // Each band scales its own rows; a band's first row may recompute a source row its neighbour
  // also used, with the same result.
  for_each_row_band(height, kMinRowsPerBand, [&](size_t begin, size_t end) {
    PlaneScaler scaler(plane, map, SameSizeRows::Interpolate);
    bool band_finite = true;
    for (size_t y = begin; y < end; ++y) {
      const float* values = scaler.row(static_cast<uint32_t>(y));
      // The call runs even after a bad row, so the band's later rows are still written.
      band_finite &= quantize_row(values, pixels.data() + y * stride, width);
    }
    if (!band_finite) finite.store(false, std::memory_order_relaxed);
  });
  if (!finite.load(std::memory_order_relaxed)) {
    return fail("RVM alpha output contained a non-finite value");
  }
  return VideoFrame::new_gray(width, height, stride, frame.timestamp(), std::move(pixels));
}

}  // namespace

// Has no finite check: 0.5 gives 127.5 and so 128, while NaN gives 0.
uint8_t quantize_alpha(float v) {
  return quantize(v);
}

Result<VideoFrame> rvm_mask(const AlphaPlane<float>& alpha, const VideoFrame& frame) {
  return build_mask(alpha, frame);
}

Result<VideoFrame> rvm_mask(const AlphaPlane<uint16_t>& alpha, const VideoFrame& frame) {
  return build_mask(alpha, frame);
}

}  // namespace alphacut
