// The cutout's pixels: the model's colour and alpha planes scaled to the frame with the mask's
// bilinear sample map, clamped to 0..1 and coded as Y'CbCr with a straight (not premultiplied)
// alpha plane, into planes a codec reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "frame/cutout_frame.h"

namespace alphacut {

// The two picture layouts the cutout writers take.
enum class CutoutLayout {
  Yuva444P10,  // 10-bit samples in 16-bit little-endian words, chroma at full size (ProRes 4444)
  Yuva420P,    // 8-bit samples, chroma halved both ways, rounded up (VP9 with alpha)
};

// The colour matrix a cutout of `height` lines is coded with: BT.709 from 720 lines up, BT.601
// below (the usual convention). The range is always limited; the alpha plane is full range.
enum class CutoutMatrix { Bt601, Bt709 };
CutoutMatrix cutout_matrix(uint32_t height);

// Where the planes go: Y, Cb, Cr, A, each with its line size in bytes. The caller's buffers hold
// the frame's width and height (chroma rounded up for Yuva420P); for Yuva444P10 every plane starts
// on and every line size is a whole number of 16-bit words.
struct PlaneTarget {
  uint8_t* data[4];
  ptrdiff_t line_size[4];
};

// Fails with "cutout plane does not match its shape" when a plane is missing, empty, has the wrong
// number of channels, or the frame has no size.
Status check_cutout_frame(const CutoutFrame& frame);

// Writes every sample of a frame that passed check_cutout_frame into `target`. NaN colour or alpha
// values count as 0.
void pack_cutout(const CutoutFrame& frame, CutoutLayout layout, const PlaneTarget& target);

// One straight colour sample of the output, before coding: R, G, B and alpha in 0..1.
struct CutoutSample {
  float r, g, b, a;
};
// The codes of one sample in the 10-bit layout: Y, Cb, Cr (limited range) and alpha (full range).
struct Codes {
  int y, cb, cr, a;
};
Codes code_sample_10bit(CutoutSample sample, CutoutMatrix matrix);

}  // namespace alphacut
