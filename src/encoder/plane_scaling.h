// What the cutout and composite packings share: the model's planes scaled to the frame a row at a
// time, clamping and rounding that vectorise, the colour matrices' coefficients, and 4:2:0 chroma
// from two rows of colour differences. Private to the packings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/cutout_pack.h"
#include "frame/cutout_frame.h"
#include "frame/plane_scaler.h"

namespace alphacut::pack_detail {

struct Coefficients {
  float kr, kb;
};

inline Coefficients coefficients(CutoutMatrix matrix) {
  return matrix == CutoutMatrix::Bt709 ? Coefficients{0.2126f, 0.0722f}
                                       : Coefficients{0.299f, 0.114f};
}

inline float clamp01(float v) {
  // NaN fails both comparisons and ends up 0. Written as selects so that rows vectorise.
  const float c = v > 0.0f ? v : 0.0f;
  return c < 1.0f ? c : 1.0f;
}

// Nearest integer of a non-negative value, halves up (what rounding half away from zero is for
// these): the truncation of v + 0.5, which vectorises where a library call would not.
inline int32_t round_code(float v) {
  return static_cast<int32_t>(v + 0.5f);
}

// The four channels of a cutout frame scaled to the frame's size, a row at a time.
struct ScaledChannels {
  explicit ScaledChannels(const CutoutFrame& frame);
  PlaneScaleMap colour_map;  // the maps come first: the scalers read them
  PlaneScaleMap alpha_map;
  PlaneScaler red, green, blue, alpha;
};

template <typename T>
T* row_of(const PlaneTarget& target, int plane, uint32_t y) {
  return reinterpret_cast<T*>(target.data[plane] + ptrdiff_t{y} * target.line_size[plane]);
}

// One row of 8-bit chroma: each sample the mean of the colour differences of its (up to) 2x2
// pixels, from `rows` (1 or 2) rows of `width` differences.
void write_chroma_row(const std::vector<float> (&cb_rows)[2],
                      const std::vector<float> (&cr_rows)[2], int rows, uint32_t width, uint8_t* cb,
                      uint8_t* cr);

}  // namespace alphacut::pack_detail
