#include "engine/onnx/rvm_mask.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/checked.h"
#include "base/half_float.h"
#include "base/row_bands.h"
#include "base/vector_clones.h"
#include "engine/onnx/rvm_levels.h"
#include "frame/sample_map.h"

namespace alphacut {
namespace {

inline uint32_t quantize(float v) {
  return mask_level_of(v);
}

// The column taps as parallel arrays, and whether they are the identity map (tap x reads columns
// x and min(x + 1, w - 1)), which lets a row be read with contiguous loads instead of gathers.
struct ColumnTaps {
  std::vector<size_t> i0;
  std::vector<size_t> i1;
  std::vector<float> frac;
  bool identity = true;
};

ColumnTaps column_taps(uint64_t alpha_width, uint32_t width) {
  ColumnTaps taps;
  taps.identity = alpha_width == width;
  for (const SampleTap& tap : bilinear_sample_map(alpha_width, width, 0, width)) {
    const size_t x = taps.i0.size();
    taps.identity = taps.identity && tap.i0 == x && tap.i1 == std::min<uint64_t>(x + 1, width - 1);
    taps.i0.push_back(tap.i0);
    taps.i1.push_back(tap.i1);
    taps.frac.push_back(tap.frac);
  }
  return taps;
}

// (a[i1] - a[i0]) * frac + a[i0] for every output column.
AC_VECTOR_CLONES void interpolate_row(const float* __restrict a, const ColumnTaps& taps,
                                      float* __restrict out) {
  const size_t n = taps.frac.size();
  const float* __restrict frac = taps.frac.data();
  if (taps.identity) {
    // Same operands as the general loop, read in order: a[x + 1] is tap x's second column.
    for (size_t x = 0; x + 1 < n; ++x) out[x] = (a[x + 1] - a[x]) * frac[x] + a[x];
    out[n - 1] = (a[n - 1] - a[n - 1]) * frac[n - 1] + a[n - 1];
    return;
  }
  const size_t* __restrict i0 = taps.i0.data();
  const size_t* __restrict i1 = taps.i1.data();
  for (size_t x = 0; x < n; ++x) out[x] = (a[i1[x]] - a[i0[x]]) * frac[x] + a[i0[x]];
}

// Source row `row` as single-precision values: in place for f32, widened into `scratch` for f16.
const float* wide_row(const AlphaPlane<float>& alpha, uint64_t row, std::vector<float>&) {
  return alpha.values.data() + row * alpha.width;
}
AC_VECTOR_CLONES const float* wide_row(const AlphaPlane<uint16_t>& alpha, uint64_t row,
                                       std::vector<float>& scratch) {
  const uint16_t* __restrict source = alpha.values.data() + row * alpha.width;
  float* __restrict out = scratch.data();
  for (size_t x = 0; x < alpha.width; ++x) out[x] = half_to_float(source[x]);
  return out;
}

// Horizontally interpolated alpha rows, two cached by source row index: neighbouring output rows
// mostly reuse the pair of source rows the previous output row used.
template <typename Element>
class RowCache {
 public:
  RowCache(const AlphaPlane<Element>& alpha, const ColumnTaps& columns)
      : alpha_(alpha), columns_(columns) {
    for (auto& slot : slots_) slot.values.resize(columns.frac.size());
    if constexpr (!std::is_same_v<Element, float>) wide_.resize(alpha.width);
  }

  const float* row(uint64_t row) {
    for (auto& slot : slots_) {
      if (slot.valid && slot.index == row) return slot.values.data();
    }
    Slot& slot = slots_[next_];
    next_ ^= 1;
    interpolate_row(wide_row(alpha_, row, wide_), columns_, slot.values.data());
    slot.index = row;
    slot.valid = true;
    return slot.values.data();
  }

 private:
  struct Slot {
    std::vector<float> values;
    uint64_t index = 0;
    bool valid = false;
  };
  const AlphaPlane<Element>& alpha_;
  const ColumnTaps& columns_;
  std::vector<float> wide_;  // one f16 source row widened
  Slot slots_[2];
  int next_ = 0;
};

// Blends two interpolated rows with weight `fy` and writes the quantised gray pixels. Returns
// false when any blended value is not finite. Branch-free so that it vectorises.
AC_VECTOR_CLONES bool blend_row(const float* __restrict top, const float* __restrict bottom,
                                float fy, uint8_t* __restrict out, size_t width) {
  uint32_t non_finite = 0;
  for (size_t x = 0; x < width; ++x) {
    const float v = (bottom[x] - top[x]) * fy + top[x];
    non_finite |= static_cast<uint32_t>(!(std::fabs(v) <= FLT_MAX));
    const uint32_t pixel = gray_pixel(quantize(v));
    std::memcpy(out + 4 * x, &pixel, sizeof pixel);
  }
  return non_finite == 0;
}

template <typename Element>
Result<VideoFrame> build_mask(const AlphaPlane<Element>& alpha, const VideoFrame& frame) {
  const uint32_t width = frame.width();
  const uint32_t height = frame.height();
  const auto count = checked_mul<uint64_t>(alpha.height, alpha.width);
  if (!count || *count == 0 || alpha.values.size() < *count) {
    return fail("RVM alpha plane does not match its shape");
  }
  const ColumnTaps columns = column_taps(alpha.width, width);
  const auto rows = bilinear_sample_map(alpha.height, height, 0, height);
  if (width >= (uint32_t{1} << 30)) return fail("mask row width overflowed");
  const uint32_t stride = width * 4;
  const auto size = checked_mul<size_t>(stride, height);
  if (!size) return fail("mask size overflowed");
  PixelBytes pixels(*size);  // every byte is written below
  std::atomic<bool> finite{true};
  // Each band interpolates its own source rows; a band's first row may recompute a row its
  // neighbour also used, with the same result.
  for_each_row_band(height, kMinRowsPerBand, [&](size_t begin, size_t end) {
    RowCache<Element> cache(alpha, columns);
    bool band_finite = true;
    for (size_t y = begin; y < end; ++y) {
      const SampleTap& tap = rows[y];
      const float* top = cache.row(tap.i0);
      const float* bottom = cache.row(tap.i1);
      band_finite &= blend_row(top, bottom, tap.frac, pixels.data() + y * stride, width);
    }
    if (!band_finite) finite.store(false, std::memory_order_relaxed);
  });
  if (!finite.load(std::memory_order_relaxed)) {
    return fail("RVM alpha output contained a non-finite value");
  }
  return VideoFrame::new_bgra(width, height, stride, frame.timestamp(), std::move(pixels));
}

}  // namespace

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
