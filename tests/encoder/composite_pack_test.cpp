// Blending the model's colour over a background: the codes of known blends worked out by hand,
// straight alpha, clamping and NaN, the background picture read per row (a plain colour as one
// row), the upscale and 4:2:0 chroma at odd sizes, and nothing written past a row.
#include "encoder/composite_pack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace alphacut {
namespace {

struct BlendCase {
  const char* label;
  CutoutSample fgr;
  Rgb8 background;
  CutoutMatrix matrix;
  Codes8 want;
};

TEST(CompositeCodes, KnownBlendsGiveTheirLimitedRangeCodes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const BlendCase cases[] = {
      {"opaque white", {1, 1, 1, 1}, {0, 255, 0}, CutoutMatrix::Bt601, {235, 128, 128}},
      {"transparent shows black", {1, 1, 1, 0}, {0, 0, 0}, CutoutMatrix::Bt601, {16, 128, 128}},
      // Green 601: Y = 16 + 219 x 0.587 = 144.6; Cb = 128 - 224 x 0.587 / 1.772 = 53.8;
      // Cr = 128 - 224 x 0.587 / 1.402 = 34.2.
      {"transparent shows green", {1, 0, 1, 0}, {0, 255, 0}, CutoutMatrix::Bt601, {145, 54, 34}},
      // A quarter of white over black is 0.25 grey: Y = 16 + 54.75.
      {"quarter over black", {1, 1, 1, 0.25f}, {0, 0, 0}, CutoutMatrix::Bt601, {71, 128, 128}},
      // Straight alpha: the colour is multiplied by alpha here, once. Half of 0.5 grey over white
      // is 0.75 grey: Y = 16 + 164.25.
      {"straight alpha",
       {0.5f, 0.5f, 0.5f, 0.5f},
       {255, 255, 255},
       CutoutMatrix::Bt601,
       {180, 128, 128}},
      // Red over blue at a quarter: (0.25, 0, 0.75). Y 709 = 16 + 219 x (0.05315 + 0.05415)
      // = 39.5; Cb = 128 + 224 x (0.75 - 0.1073) / 1.8556 = 205.6; Cr = 128 + 224 x
      // (0.25 - 0.1073) / 1.5748 = 148.3.
      {"red over blue 709", {1, 0, 0, 0.25f}, {0, 0, 255}, CutoutMatrix::Bt709, {39, 206, 148}},
      // Colour clamped to (1, 0, 1) and alpha to 1: magenta, Y = 16 + 219 x 0.413 = 106.4.
      {"clamped", {1.5f, -0.5f, 2.0f, 1.25f}, {0, 255, 0}, CutoutMatrix::Bt601, {106, 202, 222}},
      {"nan alpha shows the background",
       {1, 1, 1, nan},
       {255, 255, 255},
       CutoutMatrix::Bt601,
       {235, 128, 128}},
      {"nan colour is black",
       {nan, nan, nan, 1},
       {255, 255, 255},
       CutoutMatrix::Bt601,
       {16, 128, 128}},
  };
  for (const BlendCase& c : cases) {
    const Codes8 got = code_composite_sample(c.fgr, c.background, c.matrix);
    EXPECT_EQ(got.y, c.want.y) << c.label;
    EXPECT_EQ(got.cb, c.want.cb) << c.label;
    EXPECT_EQ(got.cr, c.want.cr) << c.label;
  }
}

// Planes for a frame, kept with the frame.
struct Source {
  std::vector<float> fgr, pha;
  CutoutFrame frame(uint32_t width, uint32_t height, uint64_t w, uint64_t h) const {
    return CutoutFrame{width,
                       height,
                       MediaTimestamp::create(0, 1).value(),
                       {fgr.data(), PlaneElement::F32, 3, h, w},
                       {pha.data(), PlaneElement::F32, 1, h, w},
                       nullptr};
  }
};

// Y, Cb and Cr planes with rows wider than the picture, the padding filled with a marker.
struct Target {
  static constexpr uint8_t kMarker = 0xA5;
  std::vector<uint8_t> planes[3];
  PlaneTarget target{};
  Target(uint32_t line, uint32_t rows, uint32_t chroma_rows) {
    for (int p = 0; p < 3; ++p) {
      planes[p].assign(size_t{line} * (p == 0 ? rows : chroma_rows), kMarker);
      target.data[p] = planes[p].data();
      target.line_size[p] = line;
    }
    target.data[3] = nullptr;
    target.line_size[3] = 0;
  }
  int byte(int plane, uint32_t x, uint32_t y) const {
    return planes[plane][y * target.line_size[plane] + x];
  }
};

// A 3x3 frame whose alpha rises along the row, over a picture whose red rises down the column:
// each luma sample blends its own pixel of each, and a plain colour given as one row gives the
// same picture as the same colour in every row.
TEST(CompositePack, EachPixelBlendsItsOwnBackgroundPixel) {
  const uint32_t n = 9;
  Source s;
  s.fgr.assign(3 * n, 1.0f);  // white subject
  for (uint32_t i = 0; i < n; ++i) s.pha.push_back(static_cast<float>(i % 3) / 2.0f);
  CompositeBackdrop picture{3, 3, false, {}, {}, {}};
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      picture.red.push_back(static_cast<uint8_t>(100 * y));
      picture.green.push_back(0);
      picture.blue.push_back(50);
    }
  }
  Target t(64, 3, 2);
  pack_composite(s.frame(3, 3, 3, 3), picture, t.target);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      const Codes8 want =
          code_composite_sample({1, 1, 1, static_cast<float>(x) / 2.0f},
                                {static_cast<uint8_t>(100 * y), 0, 50}, CutoutMatrix::Bt601);
      EXPECT_EQ(t.byte(0, x, y), want.y) << x << "," << y;
    }
  }
  EXPECT_EQ(t.byte(0, 3, 0), Target::kMarker) << "wrote past the row";
  EXPECT_EQ(t.byte(1, 2, 1), Target::kMarker) << "wrote past the chroma row";

  CompositeBackdrop rows{3,
                         3,
                         false,
                         std::vector<uint8_t>(n, 7),
                         std::vector<uint8_t>(n, 80),
                         std::vector<uint8_t>(n, 200)};
  Target from_rows(64, 3, 2), from_colour(64, 3, 2);
  pack_composite(s.frame(3, 3, 3, 3), rows, from_rows.target);
  pack_composite(s.frame(3, 3, 3, 3), colour_backdrop({7, 80, 200}, 3, 3), from_colour.target);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(from_rows.planes[p], from_colour.planes[p]) << p;
}

// A 1x1 model output over a 5x3 frame (every pixel the same after the upscale): odd sizes give
// chroma of 3x2 from the pixels that exist, all equal to the flat blend's.
TEST(CompositePack, OddSizesAndUpscaledPlanesGiveFlatChroma) {
  Source s{{0.2f, 0.6f, 0.9f}, {0.7f}};
  Target t(64, 3, 2);
  pack_composite(s.frame(5, 3, 1, 1), colour_backdrop({255, 0, 0}, 5, 3), t.target);
  const Codes8 want =
      code_composite_sample({0.2f, 0.6f, 0.9f, 0.7f}, {255, 0, 0}, CutoutMatrix::Bt601);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(t.byte(0, x, y), want.y) << x << "," << y;
  }
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(t.byte(1, x, y), want.cb) << x << "," << y;
      EXPECT_EQ(t.byte(2, x, y), want.cr) << x << "," << y;
    }
  }
  EXPECT_EQ(t.byte(1, 3, 0), Target::kMarker);
}

// A composite's planes may come as 16-bit fractions. Read back, they give exactly the codes of
// the values they stand for, and against the single-precision values they came from at most one
// code, in few samples: at the frame's size with values out of range and NaN (clamped first, as
// the blend clamps them), and upscaled (only values in range come so: the upscale blends values
// before the clamp).
TEST(CompositePack, FractionPlanesGiveTheCodesOfTheirValues) {
  const uint32_t width = 66, height = 50;
  for (const uint32_t divisor : {1u, 2u}) {
    const uint32_t w = width / divisor, h = height / divisor;
    const float below = divisor == 1 ? 0.1f : 0.0f;
    Source original;
    for (uint32_t i = 0; i < 3 * w * h; ++i) {
      original.fgr.push_back(static_cast<float>((i * 7919u) % 1201u) / 1201.0f * (1 + 2 * below) -
                             below);
    }
    for (uint32_t i = 0; i < w * h; ++i) {
      original.pha.push_back(static_cast<float>((i * 104729u) % 1013u) / 1000.0f);
    }
    if (divisor == 1) original.fgr[5] = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint16_t> fgr16, pha16;
    Source read_back;
    for (const float v : original.fgr) fgr16.push_back(fraction16(v));
    for (const float v : original.pha) pha16.push_back(fraction16(v));
    for (const uint16_t v : fgr16) read_back.fgr.push_back(from_fraction16(v));
    for (const uint16_t v : pha16) read_back.pha.push_back(from_fraction16(v));
    CutoutFrame fractions = original.frame(width, height, w, h);
    fractions.foreground = {fgr16.data(), PlaneElement::U16, 3, h, w};
    fractions.alpha = {pha16.data(), PlaneElement::U16, 1, h, w};

    const CompositeBackdrop backdrop = colour_backdrop({0, 255, 0}, width, height);
    Target from_fractions(128, height, height / 2), from_values(128, height, height / 2),
        from_original(128, height, height / 2);
    pack_composite(fractions, backdrop, from_fractions.target);
    pack_composite(read_back.frame(width, height, w, h), backdrop, from_values.target);
    pack_composite(original.frame(width, height, w, h), backdrop, from_original.target);
    size_t samples = 0, differing = 0;
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(from_fractions.planes[p], from_values.planes[p]) << p;
      for (size_t i = 0; i < from_fractions.planes[p].size(); ++i) {
        const int difference = from_fractions.planes[p][i] - from_original.planes[p][i];
        EXPECT_LE(std::abs(difference), 1) << p << " " << i;
        differing += difference != 0;
        ++samples;
      }
    }
    EXPECT_LE(differing * 100, samples) << differing << " of " << samples;
  }
}

}  // namespace
}  // namespace alphacut
