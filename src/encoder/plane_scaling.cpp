#include "encoder/plane_scaling.h"

#include <algorithm>

#include "base/half_float.h"

namespace alphacut::pack_detail {

SourcePlane::SourcePlane(const ModelPlanes& planes, uint64_t channel)
    : planes_(planes), offset_(channel * planes.height * planes.width) {
  if (planes.element != PlaneElement::F32) wide_.resize(planes.width);
}

const float* SourcePlane::row(uint64_t y) {
  const uint64_t at = offset_ + y * planes_.width;
  if (planes_.element == PlaneElement::F32) return static_cast<const float*>(planes_.data) + at;
  const uint16_t* source = static_cast<const uint16_t*>(planes_.data) + at;
  if (planes_.element == PlaneElement::U16) {
    for (uint64_t x = 0; x < planes_.width; ++x) wide_[x] = from_fraction16(source[x]);
  } else {
    for (uint64_t x = 0; x < planes_.width; ++x) wide_[x] = half_to_float(source[x]);
  }
  return wide_.data();
}

ScaledChannel::ScaledChannel(const ModelPlanes& planes, uint64_t channel, uint32_t width,
                             uint32_t height)
    : source_(planes, channel), identity_(planes.width == width && planes.height == height) {
  if (identity_) return;
  for (const SampleTap& tap : bilinear_sample_map(planes.width, width, 0, width)) {
    i0_.push_back(tap.i0);
    i1_.push_back(tap.i1);
    frac_.push_back(tap.frac);
  }
  rows_ = bilinear_sample_map(planes.height, height, 0, height);
  top_.resize(width);
  bottom_.resize(width);
  out_.resize(width);
}

const float* ScaledChannel::row(uint32_t y) {
  if (identity_) return source_.row(y);
  const SampleTap& tap = rows_[y];
  interpolate(tap.i0, top_, top_index_);
  interpolate(tap.i1, bottom_, bottom_index_);
  for (size_t x = 0; x < out_.size(); ++x) {
    out_[x] = (bottom_[x] - top_[x]) * tap.frac + top_[x];
  }
  return out_.data();
}

void ScaledChannel::interpolate(uint64_t source_row, std::vector<float>& into, int64_t& cached) {
  if (cached == static_cast<int64_t>(source_row)) return;
  // The other cached row may already hold it (the rows advance by at most one at a time).
  std::vector<float>& other = &into == &top_ ? bottom_ : top_;
  const int64_t other_index = &into == &top_ ? bottom_index_ : top_index_;
  if (other_index == static_cast<int64_t>(source_row)) {
    into = other;
  } else {
    const float* a = source_.row(source_row);
    for (size_t x = 0; x < into.size(); ++x) {
      into[x] = (a[i1_[x]] - a[i0_[x]]) * frac_[x] + a[i0_[x]];
    }
  }
  cached = static_cast<int64_t>(source_row);
}

void write_chroma_row(const std::vector<float> (&cb_rows)[2],
                      const std::vector<float> (&cr_rows)[2], int rows, uint32_t width, uint8_t* cb,
                      uint8_t* cr) {
  const uint32_t chroma_width = width / 2 + width % 2;
  for (uint32_t x = 0; x < chroma_width; ++x) {
    const uint32_t x1 = std::min(2 * x + 1, width - 1);
    const float n = static_cast<float>(rows * (x1 == 2 * x ? 1 : 2));
    float cb_sum = 0.0f, cr_sum = 0.0f;
    for (int r = 0; r < rows; ++r) {
      cb_sum += cb_rows[r][2 * x] + (x1 != 2 * x ? cb_rows[r][x1] : 0.0f);
      cr_sum += cr_rows[r][2 * x] + (x1 != 2 * x ? cr_rows[r][x1] : 0.0f);
    }
    cb[x] = static_cast<uint8_t>(round_code(128.0f + 224.0f * (cb_sum / n)));
    cr[x] = static_cast<uint8_t>(round_code(128.0f + 224.0f * (cr_sum / n)));
  }
}

}  // namespace alphacut::pack_detail
