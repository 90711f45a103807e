/*
 * Scales one plane to the frame's size, a row at a time. PlaneScaleMap works out the column and
 * row taps up front; PlaneScaler::row looks up an output row's two source rows, has each stretched
 * across the columns unless a slot already holds it, and blends the pair. Half-precision and
 * 16-bit fraction rows are widened to float first. The returned row lies in a buffer the scaler
 * reuses or in the plane itself, so callers must not keep it.
 */
#include "frame/plane_scaler.h"

#include <algorithm>

#include "base/half_float.h"
#include "base/vector_clones.h"

namespace alphacut {
namespace {

AC_VECTOR_CLONES void widen_half_row(const uint16_t* __restrict in, float* __restrict out,
                                     size_t n) {
  for (size_t x = 0; x < n; ++x) out[x] = half_to_float(in[x]);
}

AC_VECTOR_CLONES void widen_fraction_row(const uint16_t* __restrict in, float* __restrict out,
                                         size_t n) {
  for (size_t x = 0; x < n; ++x) out[x] = from_fraction16(in[x]);
}

// Same operands as the gathering loop, read in order: a[x + 1] is tap x's second column.
AC_VECTOR_CLONES void interpolate_in_order(const float* __restrict a, const float* __restrict frac,
                                           float* __restrict out, size_t n) {
  for (size_t x = 0; x + 1 < n; ++x) out[x] = (a[x + 1] - a[x]) * frac[x] + a[x];
  // The last column has no right neighbour, so it is paired with itself. The subtraction stays
  // because infinity minus infinity gives NaN, as in the gathered loop. n must be at least 1.
  out[n - 1] = (a[n - 1] - a[n - 1]) * frac[n - 1] + a[n - 1];
}

AC_VECTOR_CLONES void interpolate_gathered(const float* __restrict a, const uint64_t* __restrict i0,
                                           const uint64_t* __restrict i1,
                                           const float* __restrict frac, float* __restrict out,
                                           size_t n) {
  for (size_t x = 0; x < n; ++x) out[x] = (a[i1[x]] - a[i0[x]]) * frac[x] + a[i0[x]];
}

AC_VECTOR_CLONES void blend_rows(const float* __restrict top, const float* __restrict bottom,
                                 float weight, float* __restrict out, size_t n) {
  for (size_t x = 0; x < n; ++x) out[x] = (bottom[x] - top[x]) * weight + top[x];
}

}  // namespace

PlaneView plane_of(const ModelPlanes& planes, uint64_t channel) {
  const size_t element = planes.element == PlaneElement::F32 ? sizeof(float) : sizeof(uint16_t);
  const auto* base = static_cast<const uint8_t*>(planes.data);
  // Channels lie back to back, so channel 2 of a 4 x 3 plane in F16 starts at byte 2 * 3 * 4 * 2 =
  // 48. The channel number is not checked.
  return {base + channel * planes.height * planes.width * element, planes.element, planes.height,
          planes.width};
}

PlaneScaleMap::PlaneScaleMap(uint64_t plane_width, uint64_t plane_height, uint32_t width,
                             uint32_t height)
    : width_(width), height_(height), same_size_(plane_width == width && plane_height == height) {
  column_identity_ = plane_width == width;
  // Scaling 2 columns to 4, output column 1 sits at 1.5 * 2 / 4 - 0.5 = 0.25, which gives taps 0
  // and 1 with fraction 0.25.
  for (const SampleTap& tap : bilinear_sample_map(plane_width, width, 0, width)) {
    const uint64_t x = i0_.size();
    // Equal widths alone do not settle this: the taps come from single-precision arithmetic, so
    // each one is compared with the in-order pattern before the contiguous loop may be used.
    column_identity_ =
        column_identity_ && tap.i0 == x && tap.i1 == std::min<uint64_t>(x + 1, width - 1);
    i0_.push_back(tap.i0);
    i1_.push_back(tap.i1);
    frac_.push_back(tap.frac);
  }
  rows_ = bilinear_sample_map(plane_height, height, 0, height);
}

PlaneScaler::PlaneScaler(const PlaneView& plane, const PlaneScaleMap& map, SameSizeRows same_size)
    : plane_(plane), map_(map), direct_(map.same_size() && same_size == SameSizeRows::Read) {
  // Needed in direct mode too, because source_row widens into it; hence this comes before the
  // early return.
  if (plane.element != PlaneElement::F32) wide_.resize(plane.width);
  if (direct_) return;
  for (Slot& slot : slots_) slot.values.resize(map.width());
  out_.resize(map.width());
}

// F32 rows are returned in place. Other rows overwrite wide_, so a widened row must be used up
// before the next call.
const float* PlaneScaler::source_row(uint64_t y) {
  const uint64_t at = y * plane_.width;
  if (plane_.element == PlaneElement::F32) return static_cast<const float*>(plane_.values) + at;
  const uint16_t* in = static_cast<const uint16_t*>(plane_.values) + at;
  if (plane_.element == PlaneElement::U16) {
    widen_fraction_row(in, wide_.data(), wide_.size());
  } else {
    widen_half_row(in, wide_.data(), wide_.size());
  }
  return wide_.data();
}

const float* PlaneScaler::interpolated(uint64_t source_row_index, const float* keep) {
  for (const Slot& slot : slots_) {
    if (slot.valid && slot.index == source_row_index) return slot.values.data();
  }
  // The bottom row must not overwrite the slot that row() still holds as its top row, so the other
  // slot is taken instead.
  if (slots_[next_].values.data() == keep) next_ ^= 1;
  Slot& slot = slots_[next_];
  next_ ^= 1;
  const float* a = source_row(source_row_index);
  const size_t n = map_.width();
  if (map_.column_identity_) {
    interpolate_in_order(a, map_.frac_.data(), slot.values.data(), n);
  } else {
    interpolate_gathered(a, map_.i0_.data(), map_.i1_.data(), map_.frac_.data(), slot.values.data(),
                         n);
  }
  slot.index = source_row_index;
  slot.valid = true;
  return slot.values.data();
}

const float* PlaneScaler::row(uint32_t y) {
  if (direct_) return source_row(y);
  // y is not checked and must be below the map's height.
  const SampleTap& tap = map_.rows_[y];
  const float* top = interpolated(tap.i0, nullptr);
  // At the last source row both taps can name the same row; this is then a slot hit and equals
  // top, which is fine because blend_rows only reads the two.
  const float* bottom = interpolated(tap.i1, top);
  blend_rows(top, bottom, tap.frac, out_.data(), out_.size());
  return out_.data();
}

}  // namespace alphacut
