#include "platform/read/yuv_to_bgra.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "base/vector_clones.h"

namespace alphacut::platform {
namespace {

constexpr int kFractionBits = 20;
constexpr int32_t kHalf = int32_t{1} << (kFractionBits - 1);
constexpr uint64_t kUnreadFlags =
    AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
    AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;

int colour_components(const AVPixFmtDescriptor& desc) {
  return desc.nb_components - ((desc.flags & AV_PIX_FMT_FLAG_ALPHA) != 0 ? 1 : 0);
}

int sample_bytes(const AVComponentDescriptor& component) {
  return component.depth > 8 ? 2 : 1;
}

bool readable(const AVComponentDescriptor& component, int depth) {
  const int bits = 8 * sample_bytes(component);
  return component.depth == depth && component.shift + component.depth <= bits &&
         component.step >= sample_bytes(component) && component.offset >= 0;
}

// The matrix as integers: output = (y * luma + cb * ... + cr * ... + kHalf) >> kFractionBits, with
// y the luma sample less its black level and cb, cr the chroma readings less their zero level, in
// sixteenths (the bilinear weights are quarters on each axis).
struct Coefficients {
  int32_t black = 0, zero16 = 0;
  int32_t luma = 0, r_cr = 0, g_cb = 0, g_cr = 0, b_cb = 0;
};

Coefficients coefficients_for(const ColourCoding& coding, int depth) {
  const double levels = std::ldexp(1.0, depth - 8);
  const double top = std::ldexp(1.0, depth) - 1;
  const double luma_scale = coding.full_range ? 255 / top : 255 / (219 * levels);
  const double chroma_scale = (coding.full_range ? 255 / top : 255 / (224 * levels)) / 16;
  const double kg = 1 - coding.kr - coding.kb;
  const auto fixed = [](double v) {
    return static_cast<int32_t>(std::lround(std::ldexp(v, kFractionBits)));
  };
  Coefficients c;
  c.black = coding.full_range ? 0 : static_cast<int32_t>(16 * levels);
  c.zero16 = 16 * (int32_t{1} << (depth - 1));
  c.luma = fixed(luma_scale);
  c.r_cr = fixed(chroma_scale * 2 * (1 - coding.kr));
  c.g_cb = fixed(chroma_scale * 2 * coding.kb * (1 - coding.kb) / kg);
  c.g_cr = fixed(chroma_scale * 2 * coding.kr * (1 - coding.kr) / kg);
  c.b_cb = fixed(chroma_scale * 2 * (1 - coding.kb));
  return c;
}

AC_VECTOR_CLONES void widen_bytes(const uint8_t* __restrict in, size_t step, int count,
                                  int32_t* __restrict out) {
  if (step == 1) {
    for (int x = 0; x < count; ++x) out[x] = in[x];
  } else {
    for (int x = 0; x < count; ++x) out[x] = in[x * step];
  }
}

AC_VECTOR_CLONES void widen_words(const uint8_t* __restrict in, size_t step, int shift,
                                  int32_t mask, int count, int32_t* __restrict out) {
  for (int x = 0; x < count; ++x) {
    uint16_t value;
    std::memcpy(&value, in + x * step, sizeof value);
    out[x] = (int32_t{value} >> shift) & mask;
  }
}

// One row of one component as integers. Bits outside the component's depth are dropped, so no
// stored value can take the arithmetic out of range.
void load_row(const AVFrame& frame, const AVComponentDescriptor& component, int row, int count,
              int32_t* out) {
  const uint8_t* base = frame.data[component.plane] +
                        ptrdiff_t{row} * frame.linesize[component.plane] + component.offset;
  const auto step = static_cast<size_t>(component.step);
  if (sample_bytes(component) == 1) {
    widen_bytes(base, step, count, out);
  } else {
    widen_words(base, step, component.shift, (int32_t{1} << component.depth) - 1, count, out);
  }
}

// A bilinear tap on a subsampled axis: luma index i sits at chroma position (2i - siting) / 4, with
// `siting` the first chroma sample's offset in half luma pixels. Returns the first sample's index
// (possibly -1) and its neighbour's weight in quarters.
struct Tap {
  int first;
  int32_t next_weight;
};
Tap tap(int index, int siting) {
  const int quarters = 2 * index - siting;
  const int first = quarters >= 0 ? quarters / 4 : -((3 - quarters) / 4);
  return {first, quarters - 4 * first};
}

AC_VECTOR_CLONES void blend_rows(int32_t* __restrict a, const int32_t* __restrict b, int32_t wa,
                                 int32_t wb, int count) {
  for (int x = 0; x < count; ++x) a[x] = wa * a[x] + wb * b[x];
}

// Chroma row of luma row `row`, read vertically into `padded` at 1..count in quarters, with the
// first and the last sample repeated at 0 and count + 1.
void vertical_chroma(const AVFrame& frame, const AVComponentDescriptor& component, int row,
                     int count, int subsampled, int siting, int chroma_rows, int32_t* scratch,
                     int32_t* padded) {
  const Tap t = subsampled ? tap(row, siting) : Tap{row, 0};
  const int above = std::clamp(t.first, 0, chroma_rows - 1);
  const int below = std::clamp(t.first + 1, 0, chroma_rows - 1);
  int32_t* out = padded + 1;
  load_row(frame, component, above, count, out);
  if (t.next_weight == 0 || above == below) {
    for (int x = 0; x < count; ++x) out[x] *= 4;
  } else {
    load_row(frame, component, below, count, scratch);
    blend_rows(out, scratch, 4 - t.next_weight, t.next_weight, count);
  }
  padded[0] = out[0];
  padded[count + 1] = out[count - 1];
}

// The padded chroma row spread over `width` luma columns, in sixteenths.
AC_VECTOR_CLONES void horizontal_chroma(const int32_t* __restrict padded, int width, int subsampled,
                                        int siting, int32_t* __restrict out) {
  if (!subsampled) {
    for (int x = 0; x < width; ++x) out[x] = 4 * padded[x + 1];
    return;
  }
  // Even and odd columns each take the same two neighbours and weights relative to their pair.
  const Tap even = tap(0, siting), odd = tap(1, siting);
  const int32_t* e0 = padded + 1 + even.first;
  const int32_t* o0 = padded + 1 + odd.first;
  const int32_t ew1 = even.next_weight, ew0 = 4 - ew1;
  const int32_t ow1 = odd.next_weight, ow0 = 4 - ow1;
  const int pairs = (width + 1) / 2;
  for (int k = 0; k < pairs; ++k) {
    out[2 * k] = ew0 * e0[k] + ew1 * e0[k + 1];
    out[2 * k + 1] = ow0 * o0[k] + ow1 * o0[k + 1];
  }
}

inline uint32_t bgra(int32_t r, int32_t g, int32_t b) {
  const auto level = [](int32_t v) {
    return static_cast<uint32_t>(std::clamp((v + kHalf) >> kFractionBits, 0, 255));
  };
  return level(b) | level(g) << 8 | level(r) << 16 | 0xFF000000u;
}

AC_VECTOR_CLONES void write_gray_row(const int32_t* __restrict luma, int width,
                                     const Coefficients& c, uint8_t* __restrict out) {
  for (int x = 0; x < width; ++x) {
    const int32_t y = (luma[x] - c.black) * c.luma;
    const uint32_t pixel = bgra(y, y, y);
    std::memcpy(out + size_t{4} * x, &pixel, 4);
  }
}

AC_VECTOR_CLONES void write_colour_row(const int32_t* __restrict luma,
                                       const int32_t* __restrict cb16,
                                       const int32_t* __restrict cr16, int width,
                                       const Coefficients& c, uint8_t* __restrict out) {
  for (int x = 0; x < width; ++x) {
    const int32_t y = (luma[x] - c.black) * c.luma;
    const int32_t cb = cb16[x] - c.zero16, cr = cr16[x] - c.zero16;
    const uint32_t pixel = bgra(y + c.r_cr * cr, y - c.g_cb * cb - c.g_cr * cr, y + c.b_cb * cb);
    std::memcpy(out + size_t{4} * x, &pixel, 4);
  }
}

}  // namespace

bool yuv_to_bgra_reads(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc == nullptr || (desc->flags & kUnreadFlags) != 0) return false;
  if (format == AV_PIX_FMT_XYZ12LE) return false;
  const int components = colour_components(*desc);
  if (components != 1 && components != 3) return false;
  if (desc->log2_chroma_w > 1 || desc->log2_chroma_h > 1) return false;
  const int depth = desc->comp[0].depth;
  if (depth < 8 || depth > 12) return false;
  for (int i = 0; i < components; ++i) {
    if (!readable(desc->comp[i], depth)) return false;
  }
  return true;
}

void YuvToBgra::convert(const AVFrame& frame, const ColourCoding& coding, uint8_t* out,
                        size_t stride) {
  const AVPixFmtDescriptor& desc = *av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  const int width = frame.width, height = frame.height;
  const Coefficients c = coefficients_for(coding, desc.comp[0].depth);
  luma_.resize(static_cast<size_t>(width));
  if (colour_components(desc) == 1) {
    for (int y = 0; y < height; ++y) {
      load_row(frame, desc.comp[0], y, width, luma_.data());
      write_gray_row(luma_.data(), width, c, out + y * stride);
    }
    return;
  }
  const int sub_x = desc.log2_chroma_w, sub_y = desc.log2_chroma_h;
  const int chroma_width = AV_CEIL_RSHIFT(width, sub_x);
  const int chroma_height = AV_CEIL_RSHIFT(height, sub_y);
  chroma_rows_.resize(static_cast<size_t>(chroma_width));
  cb_.resize(static_cast<size_t>(chroma_width) + 2);
  cr_.resize(cb_.size());
  // Whole pairs of columns, so the odd last column of a subsampled row needs no case of its own.
  cb_full_.resize(static_cast<size_t>(width) + 1);
  cr_full_.resize(cb_full_.size());
  for (int y = 0; y < height; ++y) {
    load_row(frame, desc.comp[0], y, width, luma_.data());
    vertical_chroma(frame, desc.comp[1], y, chroma_width, sub_y, coding.chroma_y, chroma_height,
                    chroma_rows_.data(), cb_.data());
    vertical_chroma(frame, desc.comp[2], y, chroma_width, sub_y, coding.chroma_y, chroma_height,
                    chroma_rows_.data(), cr_.data());
    horizontal_chroma(cb_.data(), width, sub_x, coding.chroma_x, cb_full_.data());
    horizontal_chroma(cr_.data(), width, sub_x, coding.chroma_x, cr_full_.data());
    write_colour_row(luma_.data(), cb_full_.data(), cr_full_.data(), width, c, out + y * stride);
  }
}

}  // namespace alphacut::platform
