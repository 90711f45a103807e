#include "encoder/cutout_pack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/checked.h"
#include "base/half_float.h"
#include "base/vector_clones.h"
#include "frame/sample_map.h"

namespace alphacut {
namespace {

struct Coefficients {
  float kr, kb;
};

Coefficients coefficients(CutoutMatrix matrix) {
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

// One row of 10-bit codes (in 16-bit words): limited-range Y'CbCr and full-range alpha.
AC_VECTOR_CLONES void code_row_10bit(const float* __restrict r, const float* __restrict g,
                                     const float* __restrict b, const float* __restrict a,
                                     Coefficients k, uint16_t* __restrict y_out,
                                     uint16_t* __restrict cb_out, uint16_t* __restrict cr_out,
                                     uint16_t* __restrict a_out, size_t width) {
  const float ky = 1.0f - k.kr - k.kb, sb = 2.0f * (1.0f - k.kb), sr = 2.0f * (1.0f - k.kr);
  for (size_t x = 0; x < width; ++x) {
    const float rr = clamp01(r[x]), gg = clamp01(g[x]), bb = clamp01(b[x]);
    const float y = k.kr * rr + ky * gg + k.kb * bb;
    y_out[x] = static_cast<uint16_t>(round_code(64.0f + 876.0f * y));
    cb_out[x] = static_cast<uint16_t>(round_code(512.0f + 896.0f * ((bb - y) / sb)));
    cr_out[x] = static_cast<uint16_t>(round_code(512.0f + 896.0f * ((rr - y) / sr)));
    a_out[x] = static_cast<uint16_t>(round_code(1023.0f * clamp01(a[x])));
  }
}

// One row of 8-bit luma and alpha, and the row's colour differences added to the chroma sums of
// its pixel pairs.
AC_VECTOR_CLONES void code_row_8bit(const float* __restrict r, const float* __restrict g,
                                    const float* __restrict b, const float* __restrict a,
                                    Coefficients k, uint8_t* __restrict y_out,
                                    uint8_t* __restrict a_out, float* __restrict cb_row,
                                    float* __restrict cr_row, size_t width) {
  const float ky = 1.0f - k.kr - k.kb, sb = 2.0f * (1.0f - k.kb), sr = 2.0f * (1.0f - k.kr);
  for (size_t x = 0; x < width; ++x) {
    const float rr = clamp01(r[x]), gg = clamp01(g[x]), bb = clamp01(b[x]);
    const float y = k.kr * rr + ky * gg + k.kb * bb;
    y_out[x] = static_cast<uint8_t>(round_code(16.0f + 219.0f * y));
    a_out[x] = static_cast<uint8_t>(round_code(255.0f * clamp01(a[x])));
    cb_row[x] = (bb - y) / sb;
    cr_row[x] = (rr - y) / sr;
  }
}

// One plane of the model's output: rows read as single precision (f32 in place).
class SourcePlane {
 public:
  SourcePlane(const ModelPlanes& planes, uint64_t channel)
      : planes_(planes), offset_(channel * planes.height * planes.width) {
    if (planes.element == PlaneElement::F16) wide_.resize(planes.width);
  }
  const float* row(uint64_t y) {
    const uint64_t at = offset_ + y * planes_.width;
    if (planes_.element == PlaneElement::F32) return static_cast<const float*>(planes_.data) + at;
    const uint16_t* source = static_cast<const uint16_t*>(planes_.data) + at;
    for (uint64_t x = 0; x < planes_.width; ++x) wide_[x] = half_to_float(source[x]);
    return wide_.data();
  }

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
  ScaledChannel(const ModelPlanes& planes, uint64_t channel, uint32_t width, uint32_t height)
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

  const float* row(uint32_t y) {
    if (identity_) return source_.row(y);
    const SampleTap& tap = rows_[y];
    interpolate(tap.i0, top_, top_index_);
    interpolate(tap.i1, bottom_, bottom_index_);
    for (size_t x = 0; x < out_.size(); ++x) {
      out_[x] = (bottom_[x] - top_[x]) * tap.frac + top_[x];
    }
    return out_.data();
  }

 private:
  void interpolate(uint64_t source_row, std::vector<float>& into, int64_t& cached) {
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

  SourcePlane source_;
  bool identity_;
  std::vector<uint64_t> i0_, i1_;
  std::vector<float> frac_;
  std::vector<SampleTap> rows_;
  std::vector<float> top_, bottom_, out_;
  int64_t top_index_ = -1, bottom_index_ = -1;
};

Status check_planes(const ModelPlanes& planes, uint64_t channels) {
  const auto per_plane = checked_mul<uint64_t>(planes.height, planes.width);
  const auto count = per_plane ? checked_mul<uint64_t>(*per_plane, channels) : std::nullopt;
  if (planes.data == nullptr || planes.channels != channels || !count || *count == 0 ||
      *count > (uint64_t{1} << 40)) {
    return fail("cutout plane does not match its shape");
  }
  return {};
}

template <typename T>
T* row_of(const PlaneTarget& target, int plane, uint32_t y) {
  return reinterpret_cast<T*>(target.data[plane] + ptrdiff_t{y} * target.line_size[plane]);
}

}  // namespace

CutoutMatrix cutout_matrix(uint32_t height) {
  return height >= 720 ? CutoutMatrix::Bt709 : CutoutMatrix::Bt601;
}

Codes code_sample_10bit(CutoutSample s, CutoutMatrix matrix) {
  uint16_t y = 0, cb = 0, cr = 0, a = 0;
  code_row_10bit(&s.r, &s.g, &s.b, &s.a, coefficients(matrix), &y, &cb, &cr, &a, 1);
  return {y, cb, cr, a};
}

Status check_cutout_frame(const CutoutFrame& frame) {
  AC_TRY(check_planes(frame.foreground, 3));
  AC_TRY(check_planes(frame.alpha, 1));
  if (frame.width == 0 || frame.height == 0) return fail("cutout plane does not match its shape");
  return {};
}

void pack_cutout(const CutoutFrame& frame, CutoutLayout layout, const PlaneTarget& target) {
  static_assert(std::endian::native == std::endian::little, "10-bit samples are little-endian");
  const uint32_t width = frame.width, height = frame.height;
  const Coefficients k = coefficients(cutout_matrix(height));
  ScaledChannel red(frame.foreground, 0, width, height);
  ScaledChannel green(frame.foreground, 1, width, height);
  ScaledChannel blue(frame.foreground, 2, width, height);
  ScaledChannel alpha(frame.alpha, 0, width, height);

  if (layout == CutoutLayout::Yuva444P10) {
    for (uint32_t y = 0; y < height; ++y) {
      code_row_10bit(red.row(y), green.row(y), blue.row(y), alpha.row(y), k,
                     row_of<uint16_t>(target, 0, y), row_of<uint16_t>(target, 1, y),
                     row_of<uint16_t>(target, 2, y), row_of<uint16_t>(target, 3, y), width);
    }
    return;
  }

  // 4:2:0: each chroma sample is the mean of the colour differences of its (up to) 2x2 pixels.
  const uint32_t chroma_width = width / 2 + width % 2;
  std::vector<float> cb_rows[2] = {std::vector<float>(width), std::vector<float>(width)};
  std::vector<float> cr_rows[2] = {std::vector<float>(width), std::vector<float>(width)};
  for (uint32_t y = 0; y < height; ++y) {
    const int slot = static_cast<int>(y % 2);
    code_row_8bit(red.row(y), green.row(y), blue.row(y), alpha.row(y), k,
                  row_of<uint8_t>(target, 0, y), row_of<uint8_t>(target, 3, y),
                  cb_rows[slot].data(), cr_rows[slot].data(), width);
    if (slot == 0 && y + 1 < height) continue;
    const int rows = slot + 1;  // a lone last row of an odd height counts alone
    uint8_t* cb = row_of<uint8_t>(target, 1, y / 2);
    uint8_t* cr = row_of<uint8_t>(target, 2, y / 2);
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
}

}  // namespace alphacut
