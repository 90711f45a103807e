#include "engine/onnx/rvm_mask.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/checked.h"
#include "engine/onnx/half_float.h"
#include "frame/sample_map.h"

namespace alphacut {
namespace {

float to_float(float v) {
  return v;
}
float to_float(uint16_t v) {
  return half_to_float(v);
}

inline uint32_t quantize(float v) {
  // First the larger of 0 and v, then the smaller of 1 and that (NaN ends up 0; it is reported
  // separately).
  float c = v > 0.0f ? v : 0.0f;
  c = c < 1.0f ? c : 1.0f;
  const float s = c * 255.0f;
  // s is in [0, 255]: the truncation is exact to represent and s - t is exact, so adding one for
  // a remainder of at least a half is rounding half away from zero, in a vectorisable form.
  const int32_t t = static_cast<int32_t>(s);
  const int32_t m = t + static_cast<int32_t>((s - static_cast<float>(t)) >= 0.5f);
  return static_cast<uint32_t>(m < 255 ? m : 255);
}

// The pixel (m, m, m, 255) in memory order B, G, R, A.
inline uint32_t gray_pixel(uint32_t m) {
  if constexpr (std::endian::native == std::endian::little) {
    return m | m << 8 | m << 16 | 0xff000000u;
  } else {
    return m << 24 | m << 16 | m << 8 | 0xffu;
  }
}

// Horizontally interpolated alpha rows, two cached by source row index: neighbouring output rows
// mostly reuse the pair of source rows the previous output row used.
template <typename Element>
class RowCache {
 public:
  RowCache(const AlphaPlane<Element>& alpha, const std::vector<SampleTap>& columns)
      : alpha_(alpha), columns_(columns) {
    for (auto& slot : slots_) slot.values.resize(columns.size());
  }

  // (a[i1] - a[i0]) * frac + a[i0] along every output column of source row `row`.
  const float* row(uint64_t row) {
    for (auto& slot : slots_) {
      if (slot.valid && slot.index == row) return slot.values.data();
    }
    Slot& slot = slots_[next_];
    next_ ^= 1;
    const Element* source = alpha_.values.data() + row * alpha_.width;
    float* out = slot.values.data();
    for (size_t x = 0; x < columns_.size(); ++x) {
      const SampleTap& tap = columns_[x];
      const float a0 = to_float(source[tap.i0]);
      const float a1 = to_float(source[tap.i1]);
      out[x] = (a1 - a0) * tap.frac + a0;
    }
    slot.index = row;
    slot.valid = true;
    return out;
  }

 private:
  struct Slot {
    std::vector<float> values;
    uint64_t index = 0;
    bool valid = false;
  };
  const AlphaPlane<Element>& alpha_;
  const std::vector<SampleTap>& columns_;
  Slot slots_[2];
  int next_ = 0;
};

// Blends two interpolated rows with weight `fy` and writes the quantised gray pixels. Returns
// false when any blended value is not finite. Branch-free so that it vectorises.
bool blend_row(const float* __restrict top, const float* __restrict bottom, float fy,
               uint8_t* __restrict out, size_t width) {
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
  const auto columns = bilinear_sample_map(alpha.width, width, 0, width);
  const auto rows = bilinear_sample_map(alpha.height, height, 0, height);
  if (width >= (uint32_t{1} << 30)) return fail("mask row width overflowed");
  const uint32_t stride = width * 4;
  const auto size = checked_mul<size_t>(stride, height);
  if (!size) return fail("mask size overflowed");
  std::vector<uint8_t> pixels(*size);
  RowCache<Element> cache(alpha, columns);
  for (uint32_t y = 0; y < height; ++y) {
    const SampleTap& tap = rows[y];
    const float* top = cache.row(tap.i0);
    const float* bottom = cache.row(tap.i1);
    if (!blend_row(top, bottom, tap.frac, pixels.data() + size_t{y} * stride, width)) {
      return fail("RVM alpha output contained a non-finite value");
    }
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
