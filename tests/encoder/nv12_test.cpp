// BGRA to NV12: plane layout, the worked BT.601 values, padding and alpha, short buffers.
#include "encoder/nv12.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace alphacut {
namespace {

struct Bgr {
  uint8_t b, g, r;
};

// A tightly packed image from rows of pixels, alpha 255.
std::vector<uint8_t> pack(const std::vector<std::vector<Bgr>>& rows) {
  std::vector<uint8_t> out;
  for (const auto& row : rows) {
    for (const Bgr& p : row) out.insert(out.end(), {p.b, p.g, p.r, 255});
  }
  return out;
}

constexpr Bgr kWhite{255, 255, 255}, kBlack{0, 0, 0}, kRed{0, 0, 255}, kBlue{255, 0, 0};

TEST(Nv12, TwoByTwoIsFourLumaBytesThenUV) {
  // Two red pixels above two black ones: chroma from the per-pixel terms, not averaged colours.
  const auto nv12 = bgra_to_nv12(pack({{kRed, kRed}, {kBlack, kBlack}}), 8, 2, 2);
  ASSERT_TRUE(nv12) << nv12.error().message();
  EXPECT_EQ(*nv12, (std::vector<uint8_t>{82, 82, 16, 16, 109, 184}));
}

TEST(Nv12, WorkedColourValues) {
  struct Case {
    Bgr colour;
    uint8_t y, u, v;
  };
  const Case cases[] = {
      {kWhite, 235, 128, 128}, {kBlack, 16, 128, 128}, {{128, 128, 128}, 126, 128, 128},
      {kRed, 82, 90, 240},     {kBlue, 41, 240, 110},  {{1, 1, 1}, 17, 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.colour.b) << "," << int(c.colour.g) << "," << int(c.colour.r));
    const auto nv12 = bgra_to_nv12(pack({{c.colour, c.colour}, {c.colour, c.colour}}), 8, 2, 2);
    ASSERT_TRUE(nv12);
    EXPECT_EQ(*nv12, (std::vector<uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}));
  }
}

TEST(Nv12, ChromaPairsAndRowsLandAtTheirBlocks) {
  // 4x4: blocks (0,0) white, (1,0) red, (0,1) blue, (1,1) black.
  const std::vector<std::vector<Bgr>> rows = {{kWhite, kWhite, kRed, kRed},
                                              {kWhite, kWhite, kRed, kRed},
                                              {kBlue, kBlue, kBlack, kBlack},
                                              {kBlue, kBlue, kBlack, kBlack}};
  const auto nv12 = bgra_to_nv12(pack(rows), 16, 4, 4);
  ASSERT_TRUE(nv12);
  ASSERT_EQ(nv12->size(), 24u);
  const std::vector<uint8_t> chroma(nv12->begin() + 16, nv12->end());
  EXPECT_EQ(chroma, (std::vector<uint8_t>{128, 128, 90, 240, 240, 110, 128, 128}));
  EXPECT_EQ((*nv12)[0], 235);
  EXPECT_EQ((*nv12)[3], 82);
  EXPECT_EQ((*nv12)[8], 41);
  EXPECT_EQ((*nv12)[15], 16);
}

// The formulas written out pixel by pixel, as the reference for arbitrary images.
std::vector<uint8_t> reference(const std::vector<uint8_t>& bgra, size_t stride, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  auto px = [&](int x, int y, int c) { return int(bgra[y * stride + 4 * x + c]); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[y * w + x] = ((66 * px(x, y, 2) + 129 * px(x, y, 1) + 25 * px(x, y, 0) + 128) >> 8) + 16;
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      int u = 0, v = 0;
      for (int i = 0; i < 4; ++i) {
        const int x = 2 * c + i % 2, y = 2 * r + i / 2;
        const int B = px(x, y, 0), G = px(x, y, 1), R = px(x, y, 2);
        u += ((112 * B - 74 * G - 38 * R + 128) >> 8) + 128;
        v += ((112 * R - 94 * G - 18 * B + 128) >> 8) + 128;
      }
      out[w * (h + r) + 2 * c] = u >> 2;
      out[w * (h + r) + 2 * c + 1] = v >> 2;
    }
  return out;
}

// Sizes that split into many row bands, odd ones included, each converted into a buffer last used
// for a bigger image: the output must equal the reference with nothing of the old image left.
TEST(Nv12, ReusedBufferMatchesReferenceAtEverySize) {
  struct Case {
    int width, height, padding;
  };
  const Case cases[] = {{1920, 1080, 0}, {37, 131, 4}, {38, 133, 0},
                        {3, 2, 0},       {2, 3, 8},    {1, 1, 0}};
  std::mt19937 random(11);
  std::vector<uint8_t> big_bgra(64 * 4 * 64, 0xff);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    std::vector<uint8_t> out;
    ASSERT_TRUE(bgra_to_nv12(big_bgra, 64 * 4, 64, 64, out));
    const size_t stride = size_t(c.width) * 4 + c.padding;
    std::vector<uint8_t> bgra(stride * c.height);
    for (auto& byte : bgra) byte = uint8_t(random());
    ASSERT_TRUE(bgra_to_nv12(bgra, uint32_t(stride), c.width, c.height, out));
    EXPECT_EQ(out, reference(bgra, stride, c.width, c.height));
  }
}

TEST(Nv12, PaddingAndAlphaNeverReachTheOutput) {
  constexpr uint32_t w = 38, h = 6;  // odd pair count and rows longer than one vector
  std::mt19937 random(7);
  std::vector<uint8_t> tight(w * 4 * h);
  for (auto& byte : tight) byte = uint8_t(random());
  const auto expected = reference(tight, w * 4, w, h);

  // Same pixels with 12 bytes of junk after each row and different alpha bytes.
  const uint32_t stride = w * 4 + 12;
  std::vector<uint8_t> padded(stride * h);
  for (auto& byte : padded) byte = uint8_t(random());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) padded[y * stride + 4 * x + c] = tight[y * w * 4 + 4 * x + c];

  const auto from_tight = bgra_to_nv12(tight, w * 4, w, h);
  const auto from_padded = bgra_to_nv12(padded, stride, w, h);
  ASSERT_TRUE(from_tight);
  ASSERT_TRUE(from_padded);
  EXPECT_EQ(*from_tight, expected);
  EXPECT_EQ(*from_padded, expected);
}

TEST(Nv12, MaskLevelsGiveTheirLumaAndNeutralChroma) {
  for (const auto& [level, y] : {std::pair{0, 16}, {128, 126}, {255, 235}}) {
    const Bgr grey{uint8_t(level), uint8_t(level), uint8_t(level)};
    const auto nv12 = bgra_to_nv12(pack({{grey, grey}, {grey, grey}}), 8, 2, 2);
    ASSERT_TRUE(nv12);
    EXPECT_EQ((*nv12)[0], y);
    EXPECT_EQ((*nv12)[4], 128);
    EXPECT_EQ((*nv12)[5], 128);
  }
}

TEST(Nv12, RefusesPixelsOutsideTheBuffer) {
  const std::vector<uint8_t> bytes(16 + 8 - 1);  // 2x2 at stride 16, one byte short
  const auto nv12 = bgra_to_nv12(bytes, 16, 2, 2);
  ASSERT_FALSE(nv12);
  EXPECT_EQ(nv12.error().message(), "BGRA frame was too short during NV12 conversion");
  // The last row only needs its pixels, not a whole stride.
  EXPECT_TRUE(bgra_to_nv12(std::vector<uint8_t>(16 + 8), 16, 2, 2));
}

TEST(Nv12, SizeIsLumaPlusHalf) {
  EXPECT_EQ(nv12_size(1920, 1080).value(), 1920u * 1080 * 3 / 2);
  EXPECT_EQ(nv12_size(2, 2).value(), 6u);
  EXPECT_EQ(nv12_size(UINT32_MAX, UINT32_MAX).error().message(), "NV12 frame size overflowed");
}

// A gray frame (the mask) must give the bytes its BGRA pixels (m, m, m, 255) give: every level,
// odd sizes (uncovered chroma bytes stay 0), padded rows; and the picture keeps cleared spare bytes
// after the image for the codec.
TEST(Nv12Picture, GrayFrameGivesTheBytesOfItsBgraPixels) {
  const struct {
    uint32_t width, height, padding;
  } cases[] = {{16, 16, 0}, {256, 2, 0}, {3, 5, 1}, {568, 320, 0}, {427, 241, 7}, {1, 1, 0}};
  const MediaTimestamp time = MediaTimestamp::create(1, 30).value();
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    const uint32_t gray_stride = c.width + c.padding;
    PixelBytes gray(size_t{gray_stride} * c.height, 0xee);
    std::vector<uint8_t> bgra(size_t{c.width} * 4 * c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        // Every level appears in the wide case; the rest are random.
        const auto m = static_cast<uint8_t>(c.width == 256 ? x : rng());
        gray[size_t{y} * gray_stride + x] = m;
        std::fill_n(bgra.begin() + (size_t{y} * c.width + x) * 4, 3, m);
        bgra[(size_t{y} * c.width + x) * 4 + 3] = 255;
      }
    }
    const VideoFrame gray_frame =
        VideoFrame::new_gray(c.width, c.height, gray_stride, time, std::move(gray)).value();
    const VideoFrame bgra_frame =
        VideoFrame::new_bgra(c.width, c.height, c.width * 4, time, bgra).value();
    const Nv12Picture from_gray = nv12_picture(gray_frame).value();
    const Nv12Picture from_bgra = nv12_picture(bgra_frame).value();
    const std::vector<uint8_t> expected =
        bgra_to_nv12(bgra, c.width * 4, c.width, c.height).value();
    const auto bytes = [](const Nv12Picture& p) {
      return std::vector<uint8_t>(p.image().begin(), p.image().end());
    };
    EXPECT_EQ(bytes(from_gray), expected) << c.width << "x" << c.height;
    EXPECT_EQ(bytes(from_bgra), expected) << c.width << "x" << c.height;
    ASSERT_EQ(from_gray.storage->size(), expected.size() + kNv12SpareBytes);
    EXPECT_TRUE(std::all_of(from_gray.storage->begin() + expected.size(), from_gray.storage->end(),
                            [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace alphacut
