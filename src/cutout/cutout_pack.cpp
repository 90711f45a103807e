/*
 * Turns a model's planar foreground and alpha into the four planes of a YUV picture with alpha, at
 * the frame's size. Each channel is scaled one row at a time, converted to colour codes and
 * stored, either as 10-bit 4:4:4 or as 8-bit 4:2:0. Packing reports no errors and checks nothing
 * itself, so check_cutout_frame has to succeed on the same frame first. Colours stay straight:
 * alpha is stored beside them and never multiplied in.
 */
#include "cutout/cutout_pack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/checked.h"
#include "engine/onnx/half_float.h"
#include "frame/sample_map.h"

namespace alphacut {
namespace {

// Weights of red and blue in luma; green takes what is left of 1, so white has luma 1.
struct Coefficients {
  float kr, kb;
};

Coefficients coefficients(CutoutMatrix matrix) {
  return matrix == CutoutMatrix::Bt709 ? Coefficients{0.2126f, 0.0722f}
                                       : Coefficients{0.299f, 0.114f};
}

float clamp01(float v) {
  // NaN fails both comparisons and ends up 0.
  const float c = v > 0.0f ? v : 0.0f;
  return c < 1.0f ? c : 1.0f;
}

// Rounds halves away from zero, whatever the current floating-point rounding mode.
int round_code(float v) {
  return static_cast<int>(std::lround(v));
}

// Luma and the two colour differences of a straight sample, the differences in -0.5..0.5.
struct Yuv {
  float y, cb, cr;
};
Yuv to_yuv(float r, float g, float b, const Coefficients& k) {
  const float y = k.kr * r + (1.0f - k.kr - k.kb) * g + k.kb * b;
  // The divisors bring the extremes to one half: pure blue has y = kb, so cb = (1 - kb) / (2 * (1
  // - kb)) = 0.5. Greys give 0 for both.
  return {y, (b - y) / (2.0f * (1.0f - k.kb)), (r - y) / (2.0f * (1.0f - k.kr))};
}

// One plane of the model's output: rows read as single precision.
class SourcePlane {
 public:
  // Channels lie one after another, so in a 4 wide, 3 high model output channel 2 starts at
  // element 24. The planes are held by reference and must outlive this object.
  SourcePlane(const ModelPlanes& planes, uint64_t channel)
      : planes_(planes), offset_(channel * planes.height * planes.width) {
    if (planes.element == PlaneElement::F16) wide_.resize(planes.width);
  }
  // Single precision is returned in place; half precision is widened into a shared buffer, so the
  // pointer holds only until the next call.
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
// (a[i1] - a[i0]) * frac + a[i0], then rows the same way.
class ScaledChannel {
 public:
  ScaledChannel(const ModelPlanes& planes, uint64_t channel, uint32_t width, uint32_t height)
      : source_(planes, channel),
        columns_(bilinear_sample_map(planes.width, width, 0, width)),
        rows_(bilinear_sample_map(planes.height, height, 0, height)),
        top_(width),
        bottom_(width),
        out_(width) {}

  // Returns a buffer that the next call overwrites. Clamping comes after both passes, so values
  // outside 0..1 still take part in the interpolation. Asking for rows from top to bottom lets the
  // cache save the most work.
  const float* row(uint32_t y) {
    const SampleTap& tap = rows_[y];
    interpolate(tap.i0, top_, top_index_);
    interpolate(tap.i1, bottom_, bottom_index_);
    for (size_t x = 0; x < out_.size(); ++x) {
      out_[x] = clamp01((bottom_[x] - top_[x]) * tap.frac + top_[x]);
    }
    return out_.data();
  }

 private:
  // Makes `into` hold the given source row, already scaled across. Going from taps 4 and 5 to 5
  // and 6, the top row is copied from the bottom one and only row 6 is computed.
  void interpolate(uint64_t source_row, std::vector<float>& into, int64_t& cached) {
    if (cached == static_cast<int64_t>(source_row)) return;
    // The other cached row may already hold it (the rows advance by at most one at a time).
    std::vector<float>& other = &into == &top_ ? bottom_ : top_;
    const int64_t other_index = &into == &top_ ? bottom_index_ : top_index_;
    if (other_index == static_cast<int64_t>(source_row)) {
      // Copied, not moved, because both taps may name the same row and then both buffers need it.
      into = other;
    } else {
      const float* a = source_.row(source_row);
      for (size_t x = 0; x < into.size(); ++x) {
        const SampleTap& c = columns_[x];
        into[x] = (a[c.i1] - a[c.i0]) * c.frac + a[c.i0];
      }
    }
    cached = static_cast<int64_t>(source_row);
  }

  SourcePlane source_;
  std::vector<SampleTap> columns_;
  std::vector<SampleTap> rows_;
  std::vector<float> top_, bottom_, out_;
  // Source rows held by top_ and bottom_; -1 matches no row, so the first call computes.
  int64_t top_index_ = -1, bottom_index_ = -1;
};

// Multiplies with overflow checks, so a huge shape cannot wrap round to a small count. A zero side
// makes the count 0 and fails as well.
Status check_planes(const ModelPlanes& planes, uint64_t channels) {
  const auto per_plane = checked_mul<uint64_t>(planes.height, planes.width);
  const auto count = per_plane ? checked_mul<uint64_t>(*per_plane, channels) : std::nullopt;
  if (planes.data == nullptr || planes.channels != channels || !count || *count == 0 ||
      *count > (uint64_t{1} << 40)) {
    return fail("cutout plane does not match its shape");
  }
  return {};
}

// x counts samples of two bytes each. Code 940 is 0x3AC and is stored as AC, 03.
void store_10bit(uint8_t* row, uint32_t x, int code) {
  const auto word = static_cast<uint16_t>(code);
  row[2 * x] = static_cast<uint8_t>(word & 0xff);  // little-endian
  row[2 * x + 1] = static_cast<uint8_t>(word >> 8);
}

}  // namespace

// Decided by the output frame's height alone: 720 rows give Bt709, 719 give Bt601, whatever the
// width.
CutoutMatrix cutout_matrix(uint32_t height) {
  return height >= 720 ? CutoutMatrix::Bt709 : CutoutMatrix::Bt601;
}

// Clamps its input, so it accepts any sample. Luma spans 64..940 and the colour differences
// 64..960 around 512, while alpha uses the full 0..1023. Opaque white gives 940, 512, 512, 1023.
Codes code_sample_10bit(CutoutSample s, CutoutMatrix matrix) {
  const Yuv yuv = to_yuv(clamp01(s.r), clamp01(s.g), clamp01(s.b), coefficients(matrix));
  return {round_code(64.0f + 876.0f * yuv.y), round_code(512.0f + 896.0f * yuv.cb),
          round_code(512.0f + 896.0f * yuv.cr), round_code(1023.0f * clamp01(s.a))};
}

Status check_cutout_frame(const CutoutFrame& frame) {
  AC_TRY(check_planes(frame.foreground, 3));
  AC_TRY(check_planes(frame.alpha, 1));
  if (frame.width == 0 || frame.height == 0) return fail("cutout plane does not match its shape");
  return {};
}

// The target's planes are Y, Cb, Cr and alpha, in that order, with line sizes in bytes; each must
// have room for the chosen layout.
void pack_cutout(const CutoutFrame& frame, CutoutLayout layout, const PlaneTarget& target) {
  const uint32_t width = frame.width, height = frame.height;
  const CutoutMatrix matrix = cutout_matrix(height);
  const Coefficients k = coefficients(matrix);
  ScaledChannel red(frame.foreground, 0, width, height);
  ScaledChannel green(frame.foreground, 1, width, height);
  ScaledChannel blue(frame.foreground, 2, width, height);
  // Alpha gets its own sample maps, so its model size may differ from the foreground's.
  ScaledChannel alpha(frame.alpha, 0, width, height);

  if (layout == CutoutLayout::Yuva444P10) {
    for (uint32_t y = 0; y < height; ++y) {
      const float* r = red.row(y);
      const float* g = green.row(y);
      const float* b = blue.row(y);
      const float* a = alpha.row(y);
      uint8_t* rows[4];
      for (int p = 0; p < 4; ++p) rows[p] = target.data[p] + y * target.line_size[p];
      for (uint32_t x = 0; x < width; ++x) {
        const Codes c = code_sample_10bit({r[x], g[x], b[x], a[x]}, matrix);
        store_10bit(rows[0], x, c.y);
        store_10bit(rows[1], x, c.cb);
        store_10bit(rows[2], x, c.cr);
        store_10bit(rows[3], x, c.a);
      }
    }
    return;
  }

  // 4:2:0: each chroma sample is the mean of the colour differences of its (up to) 2x2 pixels.
  const uint32_t chroma_width = width / 2 + width % 2;
  std::vector<float> cb_sum(chroma_width), cr_sum(chroma_width), weight(chroma_width);
  for (uint32_t y = 0; y < height; ++y) {
    const float* r = red.row(y);
    const float* g = green.row(y);
    const float* b = blue.row(y);
    const float* a = alpha.row(y);
    uint8_t* luma = target.data[0] + y * target.line_size[0];
    uint8_t* alpha_row = target.data[3] + y * target.line_size[3];
    // An even row starts a new pair, so the sums of the previous pair are dropped.
    if (y % 2 == 0) {
      std::fill(cb_sum.begin(), cb_sum.end(), 0.0f);
      std::fill(cr_sum.begin(), cr_sum.end(), 0.0f);
      std::fill(weight.begin(), weight.end(), 0.0f);
    }
    for (uint32_t x = 0; x < width; ++x) {
      // The scaled rows are already within 0..1, so no clamp is needed here.
      const Yuv v = to_yuv(r[x], g[x], b[x], k);
      luma[x] = static_cast<uint8_t>(round_code(16.0f + 219.0f * v.y));
      alpha_row[x] = static_cast<uint8_t>(round_code(255.0f * a[x]));
      cb_sum[x / 2] += v.cb;
      cr_sum[x / 2] += v.cr;
      weight[x / 2] += 1.0f;
    }
    // Written after the pair's second row, or after the last row when the height is odd: with 5
    // rows, row 4 alone fills chroma row 2.
    if (y % 2 == 1 || y + 1 == height) {
      uint8_t* cb = target.data[1] + (y / 2) * target.line_size[1];
      uint8_t* cr = target.data[2] + (y / 2) * target.line_size[2];
      for (uint32_t x = 0; x < chroma_width; ++x) {
        // The weight is 4 inside the picture, 2 along an odd edge and 1 in an odd corner, so it is
        // never 0 and edge samples are not pulled towards grey.
        cb[x] = static_cast<uint8_t>(round_code(128.0f + 224.0f * cb_sum[x] / weight[x]));
        cr[x] = static_cast<uint8_t>(round_code(128.0f + 224.0f * cr_sum[x] / weight[x]));
      }
    }
  }
}

}  // namespace alphacut
