// The composite's pixels: the model's colour laid over a background by its alpha, in gamma-encoded
// RGB with a straight alpha (out = fgr * a + background * (1 - a), as editors blend by default),
// coded as 8-bit limited-range Y'CbCr 4:2:0 for an H.264 picture.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder/cutout_pack.h"
#include "frame/cutout_frame.h"

namespace alphacut {

// An 8-bit gamma-encoded colour.
struct Rgb8 {
  uint8_t red = 0, green = 0, blue = 0;
};

// What a composite is laid over, at the frame's size: three planes of 8-bit R, G, B values, each
// `width` wide and either `height` rows or, for a plain colour, one row that every line repeats.
struct CompositeBackdrop {
  uint32_t width = 0, height = 0;
  bool one_row = false;
  std::vector<uint8_t> red, green, blue;
};

// A plain colour at `width` x `height`.
CompositeBackdrop colour_backdrop(Rgb8 colour, uint32_t width, uint32_t height);

// Writes the Y, Cb and Cr planes of `target` (the alpha plane is not used) for a frame that passed
// check_cutout_frame, over `backdrop`, which must have the frame's size. NaN colour or alpha values
// count as 0.
void pack_composite(const CutoutFrame& frame, const CompositeBackdrop& backdrop,
                    const PlaneTarget& target);

// One output sample's codes before chroma subsampling: the blend of straight colour `fgr` (0..1,
// clamped) with alpha `a` over `background`, as limited-range Y and the colour differences coded
// as they would be for a flat area.
struct Codes8 {
  int y, cb, cr;
};
Codes8 code_composite_sample(CutoutSample fgr, Rgb8 background, CutoutMatrix matrix);

}  // namespace alphacut
