/*
 * Sets up the scaling of a cutout's foreground and alpha planes to the frame size, and averages
 * rows of colour differences into 8-bit chroma codes centred on 128.
 */
#include "encoder/plane_scaling.h"

#include <algorithm>

namespace alphacut::pack_detail {

ScaledChannels::ScaledChannels(const CutoutFrame& frame)
    : colour_map(frame.foreground.width, frame.foreground.height, frame.width, frame.height),
      alpha_map(frame.alpha.width, frame.alpha.height, frame.width, frame.height),
      red(plane_of(frame.foreground, 0), colour_map),
      green(plane_of(frame.foreground, 1), colour_map),
      blue(plane_of(frame.foreground, 2), colour_map),
      alpha(plane_of(frame.alpha, 0), alpha_map) {}

void write_chroma_row(const std::vector<float> (&cb_rows)[2],
                      const std::vector<float> (&cr_rows)[2], int rows, uint32_t width, uint8_t* cb,
                      uint8_t* cr) {
  const uint32_t chroma_width = width / 2 + width % 2;
  for (uint32_t x = 0; x < chroma_width; ++x) {
    // At an odd width the last column has no partner: width 5, x = 2 gives x1 = min(5, 4) = 4 = 2
    // * x, so that pixel counts once and n is just rows.
    const uint32_t x1 = std::min(2 * x + 1, width - 1);
    const float n = static_cast<float>(rows * (x1 == 2 * x ? 1 : 2));
    float cb_sum = 0.0f, cr_sum = 0.0f;
    for (int r = 0; r < rows; ++r) {
      cb_sum += cb_rows[r][2 * x] + (x1 != 2 * x ? cb_rows[r][x1] : 0.0f);
      cr_sum += cr_rows[r][2 * x] + (x1 != 2 * x ? cr_rows[r][x1] : 0.0f);
    }
    // A mean within -0.5..0.5 gives codes 16..240, non-negative as round_code requires.
    cb[x] = static_cast<uint8_t>(round_code(128.0f + 224.0f * (cb_sum / n)));
    cr[x] = static_cast<uint8_t>(round_code(128.0f + 224.0f * (cr_sum / n)));
  }
}

}  // namespace alphacut::pack_detail
