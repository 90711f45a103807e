// What the cutout and composite packings share: the model's planes scaled to the frame a row at a
// time, clamping and rounding that vectorise, the colour matrices' coefficients, and 4:2:0 chroma
// from two rows of colour differences. Private to the packings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/cutout_pack.h"
#include "frame/cutout_frame.h"
#include "frame/sample_map.h"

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

// One plane of the model's output: rows read as single precision (f32 in place).
class SourcePlane {
 public:
  SourcePlane(const ModelPlanes& planes, uint64_t channel);
  const float* row(uint64_t y);

 private:
  const ModelPlanes& planes_;
  uint64_t offset_;
  std::vector<float> wide_;
};

// One channel scaled to the frame, a row at a time, with the mask's operand order: columns first,
// (a[i1] - a[i0]) * frac + a[i0], then rows the same way. A plane already at the frame's size is
// read as it is (the bilinear map is then the identity).
class ScaledChannel {
 public:
  ScaledChannel(const ModelPlanes& planes, uint64_t channel, uint32_t width, uint32_t height);
  const float* row(uint32_t y);

 private:
  void interpolate(uint64_t source_row, std::vector<float>& into, int64_t& cached);

  SourcePlane source_;
  bool identity_;
  std::vector<uint64_t> i0_, i1_;
  std::vector<float> frac_;
  std::vector<SampleTap> rows_;
  std::vector<float> top_, bottom_, out_;
  int64_t top_index_ = -1, bottom_index_ = -1;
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
