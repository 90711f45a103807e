/*
 * Blends a cutout frame over a background and codes the result as 8-bit limited-range Y, Cb and Cr
 * planes. pack_composite walks the rows from top to bottom: blend_row writes luma at once but
 * leaves the colour differences as floats, and two such rows are then merged into one chroma row.
 * code_composite_sample sends a single pixel through the same blend_row, so its arithmetic matches
 * the picture's.
 */
#include "encoder/composite_pack.h"

#include "base/vector_clones.h"
#include "encoder/plane_scaling.h"

namespace alphacut {
namespace {

using namespace pack_detail;

// One row blended over the background: 8-bit luma, and the row's colour differences for the chroma.
AC_VECTOR_CLONES void blend_row(const float* __restrict r, const float* __restrict g,
                                const float* __restrict b, const float* __restrict a,
                                const uint8_t* __restrict back_r, const uint8_t* __restrict back_g,
                                const uint8_t* __restrict back_b, Coefficients k,
                                uint8_t* __restrict y_out, float* __restrict cb_row,
                                float* __restrict cr_row, size_t width) {
  // ky makes the three weights add up to 1. sb and sr bring the differences to -0.5..0.5: for pure
  // blue, bb - y is 1 - kb, and dividing by sb gives 0.5.
  const float ky = 1.0f - k.kr - k.kb, sb = 2.0f * (1.0f - k.kb), sr = 2.0f * (1.0f - k.kr);
  for (size_t x = 0; x < width; ++x) {
    const float alpha = clamp01(a[x]), rest = 1.0f - alpha;
    const float rr = clamp01(r[x]) * alpha + (static_cast<float>(back_r[x]) / 255.0f) * rest;
    const float gg = clamp01(g[x]) * alpha + (static_cast<float>(back_g[x]) / 255.0f) * rest;
    const float bb = clamp01(b[x]) * alpha + (static_cast<float>(back_b[x]) / 255.0f) * rest;
    const float y = k.kr * rr + ky * gg + k.kb * bb;
    // White at alpha 0.5 over black blends to y = 0.5, which is 125.5 before rounding.
    y_out[x] = static_cast<uint8_t>(round_code(16.0f + 219.0f * y));
    cb_row[x] = (bb - y) / sb;
    cr_row[x] = (rr - y) / sr;
  }
}

}  // namespace

CompositeBackdrop colour_backdrop(Rgb8 colour, uint32_t width, uint32_t height) {
  CompositeBackdrop backdrop{width, height, true, {}, {}, {}};
  backdrop.red.assign(width, colour.red);
  backdrop.green.assign(width, colour.green);
  backdrop.blue.assign(width, colour.blue);
  return backdrop;
}

void pack_composite(const CutoutFrame& frame, const CompositeBackdrop& backdrop,
                    const PlaneTarget& target) {
  const uint32_t width = frame.width, height = frame.height;
  const Coefficients k = coefficients(cutout_matrix(height));
  ScaledChannels scaled(frame);
  PlaneScaler& red = scaled.red;
  PlaneScaler& green = scaled.green;
  PlaneScaler& blue = scaled.blue;
  PlaneScaler& alpha = scaled.alpha;
  std::vector<float> cb_rows[2] = {std::vector<float>(width), std::vector<float>(width)};
  std::vector<float> cr_rows[2] = {std::vector<float>(width), std::vector<float>(width)};
  for (uint32_t y = 0; y < height; ++y) {
    // A one-row backdrop holds only `width` values, so its offset must stay 0 on each line.
    const size_t back = backdrop.one_row ? 0 : size_t{y} * width;
    const int slot = static_cast<int>(y % 2);
    blend_row(red.row(y), green.row(y), blue.row(y), alpha.row(y), backdrop.red.data() + back,
              backdrop.green.data() + back, backdrop.blue.data() + back, k,
              row_of<uint8_t>(target, 0, y), cb_rows[slot].data(), cr_rows[slot].data(), width);
    // Chroma waits for the second row of a pair, unless the frame ends on the first.
    if (slot == 0 && y + 1 < height) continue;
    // A lone last row of an odd height counts alone.
    write_chroma_row(cb_rows, cr_rows, slot + 1, width, row_of<uint8_t>(target, 1, y / 2),
                     row_of<uint8_t>(target, 2, y / 2));
  }
}

Codes8 code_composite_sample(CutoutSample fgr, Rgb8 background, CutoutMatrix matrix) {
  uint8_t y = 0;
  float cb[2] = {}, cr[2] = {};
  blend_row(&fgr.r, &fgr.g, &fgr.b, &fgr.a, &background.red, &background.green, &background.blue,
            coefficients(matrix), &y, cb, cr, 1);
  // With differences within -0.5..0.5 the chroma codes span 16 to 240.
  return {y, round_code(128.0f + 224.0f * cb[0]), round_code(128.0f + 224.0f * cr[0])};
}

}  // namespace alphacut
