/*
 * Codes a cutout frame, colour and alpha, into planes of one of two layouts: 10-bit with chroma
 * for each pixel, or 8-bit with chroma shared by 2x2 pixels. pack_cutout draws rows from one
 * scaler per channel and passes them to the row coder of the layout; in the 8-bit case the colour
 * differences wait in float buffers until a pair of rows is complete. It does not validate its
 * input, so check_cutout_frame has to pass first.
 */
#include "encoder/cutout_pack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/checked.h"
#include "base/vector_clones.h"
#include "encoder/plane_scaling.h"

namespace alphacut {
namespace {

using namespace pack_detail;

// One row of 10-bit codes (in 16-bit words): limited-range Y'CbCr and full-range alpha.
AC_VECTOR_CLONES void code_row_10bit(const float* __restrict r, const float* __restrict g,
                                     const float* __restrict b, const float* __restrict a,
                                     Coefficients k, uint16_t* __restrict y_out,
                                     uint16_t* __restrict cb_out, uint16_t* __restrict cr_out,
                                     uint16_t* __restrict a_out, size_t width) {
  // ky makes the weights add up to 1, and sb and sr scale the colour differences to -0.5..0.5.
  const float ky = 1.0f - k.kr - k.kb, sb = 2.0f * (1.0f - k.kb), sr = 2.0f * (1.0f - k.kr);
  for (size_t x = 0; x < width; ++x) {
    const float rr = clamp01(r[x]), gg = clamp01(g[x]), bb = clamp01(b[x]);
    const float y = k.kr * rr + ky * gg + k.kb * bb;
    // Black gives 64 and white 940, while the chroma codes below run from 64 to 960 around a
    // neutral 512.
    y_out[x] = static_cast<uint16_t>(round_code(64.0f + 876.0f * y));
    cb_out[x] = static_cast<uint16_t>(round_code(512.0f + 896.0f * ((bb - y) / sb)));
    cr_out[x] = static_cast<uint16_t>(round_code(512.0f + 896.0f * ((rr - y) / sr)));
    // Alpha uses the full range, so 0 stays 0 and 1 becomes 1023, unlike the luma above.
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
    // Kept as one float per pixel, overwriting the row's earlier content; rounding waits until the
    // pixels of a chroma sample have been combined.
    cb_row[x] = (bb - y) / sb;
    cr_row[x] = (rr - y) / sr;
  }
}

// Tests that the plane has data, the expected channel count and a size from 1 to 2^40 values. Both
// products are overflow-checked, and an overflow in the first carries through as an empty count.
Status check_planes(const ModelPlanes& planes, uint64_t channels) {
  const auto per_plane = checked_mul<uint64_t>(planes.height, planes.width);
  const auto count = per_plane ? checked_mul<uint64_t>(*per_plane, channels) : std::nullopt;
  // The empty count must be ruled out before it is dereferenced further along the condition.
  if (planes.data == nullptr || planes.channels != channels || !count || *count == 0 ||
      *count > (uint64_t{1} << 40)) {
    return fail("cutout plane does not match its shape");
  }
  return {};
}

}  // namespace

// The frame's height alone decides: 720 rows give Bt709, 719 give Bt601, whatever the width.
CutoutMatrix cutout_matrix(uint32_t height) {
  return height >= 720 ? CutoutMatrix::Bt709 : CutoutMatrix::Bt601;
}

// Runs one pixel through the row coder as a row of width 1, so that single samples and whole
// frames share their arithmetic.
Codes code_sample_10bit(CutoutSample s, CutoutMatrix matrix) {
  uint16_t y = 0, cb = 0, cr = 0, a = 0;
  code_row_10bit(&s.r, &s.g, &s.b, &s.a, coefficients(matrix), &y, &cb, &cr, &a, 1);
  return {y, cb, cr, a};
}

Status check_cutout_frame(const CutoutFrame& frame) {
  AC_TRY(check_planes(frame.foreground, 3));
  AC_TRY(check_planes(frame.alpha, 1));
  // The output size is separate from the model planes' own sizes, so the checks above do not cover
  // it.
  if (frame.width == 0 || frame.height == 0) return fail("cutout plane does not match its shape");
  return {};
}

void pack_cutout(const CutoutFrame& frame, CutoutLayout layout, const PlaneTarget& target) {
  // The 10-bit codes are written as native 16-bit words, so the byte order in the planes is that
  // of the machine.
  static_assert(std::endian::native == std::endian::little, "10-bit samples are little-endian");
  const uint32_t width = frame.width, height = frame.height;
  const Coefficients k = coefficients(cutout_matrix(height));
  ScaledChannels scaled(frame);
  PlaneScaler& red = scaled.red;
  PlaneScaler& green = scaled.green;
  PlaneScaler& blue = scaled.blue;
  PlaneScaler& alpha = scaled.alpha;

  if (layout == CutoutLayout::Yuva444P10) {
    for (uint32_t y = 0; y < height; ++y) {
      code_row_10bit(red.row(y), green.row(y), blue.row(y), alpha.row(y), k,
                     row_of<uint16_t>(target, 0, y), row_of<uint16_t>(target, 1, y),
                     row_of<uint16_t>(target, 2, y), row_of<uint16_t>(target, 3, y), width);
    }
    return;
  }

  // 4:2:0: each chroma sample is the mean of the colour differences of its (up to) 2x2 pixels.
  std::vector<float> cb_rows[2] = {std::vector<float>(width), std::vector<float>(width)};
  // Two rows per difference are enough, since even rows use slot 0 and odd rows slot 1, and each
  // pair is consumed before the next one overwrites it.
  std::vector<float> cr_rows[2] = {std::vector<float>(width), std::vector<float>(width)};
  for (uint32_t y = 0; y < height; ++y) {
    const int slot = static_cast<int>(y % 2);
    code_row_8bit(red.row(y), green.row(y), blue.row(y), alpha.row(y), k,
                  row_of<uint8_t>(target, 0, y), row_of<uint8_t>(target, 3, y),
                  cb_rows[slot].data(), cr_rows[slot].data(), width);
    // With a height of 5, rows 0-1 and 2-3 form pairs, and row 4 goes on alone to write chroma row
    // 2 with a row count of 1.
    if (slot == 0 && y + 1 < height) continue;
    // A lone last row of an odd height counts alone.
    write_chroma_row(cb_rows, cr_rows, slot + 1, width, row_of<uint8_t>(target, 1, y / 2),
                     row_of<uint8_t>(target, 2, y / 2));
  }
}

}  // namespace alphacut
