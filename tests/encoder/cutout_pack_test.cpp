// Packing the model's planes into a cutout picture: the codes of known colours (worked out by
// hand from the BT.601 and BT.709 coefficients), clamping, straight alpha at 10 bits, the bilinear
// upscale, 4:2:0 chroma at odd sizes, half precision, and malformed planes.
#include "encoder/cutout_pack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace alphacut {
namespace {

struct CodeCase {
  const char* label;
  CutoutSample sample;
  CutoutMatrix matrix;
  Codes want;
};

TEST(CutoutCodes, KnownColoursGiveTheirLimitedRangeCodes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const CodeCase cases[] = {
      {"white", {1, 1, 1, 1}, CutoutMatrix::Bt601, {940, 512, 512, 1023}},
      {"black", {0, 0, 0, 0}, CutoutMatrix::Bt709, {64, 512, 512, 0}},
      // Y = 64 + 876 x 0.299 = 325.9; Cb = 512 - 896 x 0.299 / 1.772 = 360.8; Cr = 512 + 448.
      {"red 601", {1, 0, 0, 1}, CutoutMatrix::Bt601, {326, 361, 960, 1023}},
      // Y = 64 + 876 x 0.2126 = 250.2; Cb = 512 - 896 x 0.2126 / 1.8556 = 409.3.
      {"red 709", {1, 0, 0, 1}, CutoutMatrix::Bt709, {250, 409, 960, 1023}},
      // Half alpha is 511.5, rounded half up; colour is straight, not multiplied by alpha.
      {"half alpha keeps colour", {1, 1, 1, 0.5f}, CutoutMatrix::Bt601, {940, 512, 512, 512}},
      // Clamped to magenta (1, 0, 1): Y = 64 + 876 x 0.413 = 425.8; Cb = 512 + 896 x 0.587 /
      // 1.772 = 808.8; Cr = 512 + 896 x 0.587 / 1.402 = 887.1.
      {"clamped", {1.5f, -0.5f, 2.0f, 1.25f}, CutoutMatrix::Bt601, {426, 809, 887, 1023}},
      {"nan is zero", {nan, nan, nan, nan}, CutoutMatrix::Bt601, {64, 512, 512, 0}},
  };
  for (const CodeCase& c : cases) {
    const Codes got = code_sample_10bit(c.sample, c.matrix);
    EXPECT_EQ(got.y, c.want.y) << c.label;
    EXPECT_EQ(got.cb, c.want.cb) << c.label;
    EXPECT_EQ(got.cr, c.want.cr) << c.label;
    EXPECT_EQ(got.a, c.want.a) << c.label;
  }
}

TEST(CutoutCodes, MatrixFollowsTheLineCount) {
  EXPECT_EQ(cutout_matrix(719), CutoutMatrix::Bt601);
  EXPECT_EQ(cutout_matrix(720), CutoutMatrix::Bt709);
  EXPECT_EQ(cutout_matrix(2160), CutoutMatrix::Bt709);
}

// Planes for a frame of `width` x `height`, kept with the frame.
struct Source {
  std::vector<float> fgr, pha;
  std::vector<uint16_t> fgr16, pha16;
  CutoutFrame frame(uint32_t width, uint32_t height, uint64_t w, uint64_t h, bool half = false) {
    return CutoutFrame{width,
                       height,
                       MediaTimestamp::create(0, 1).value(),
                       {half ? static_cast<const void*>(fgr16.data()) : fgr.data(),
                        half ? PlaneElement::F16 : PlaneElement::F32, 3, h, w},
                       {half ? static_cast<const void*>(pha16.data()) : pha.data(),
                        half ? PlaneElement::F16 : PlaneElement::F32, 1, h, w},
                       nullptr};
  }
};

// Output planes with rows wider than the picture, the padding filled with a marker.
struct Target {
  static constexpr uint8_t kMarker = 0xA5;
  std::vector<uint8_t> planes[4];
  PlaneTarget target{};
  Target(uint32_t line, uint32_t rows, uint32_t chroma_rows) {
    for (int p = 0; p < 4; ++p) {
      planes[p].assign(size_t{line} * (p == 1 || p == 2 ? chroma_rows : rows), kMarker);
      target.data[p] = planes[p].data();
      target.line_size[p] = line;
    }
  }
  int word(int plane, uint32_t x, uint32_t y) const {
    const size_t at = y * target.line_size[plane] + 2 * x;
    return planes[plane][at] | planes[plane][at + 1] << 8;
  }
  int byte(int plane, uint32_t x, uint32_t y) const {
    return planes[plane][y * target.line_size[plane] + x];
  }
};

TEST(CutoutPack, AlphaRampIsUpscaledWithTheMaskSampleMap) {
  // A 2x1 alpha [0, 1] over a 4x1 frame: half-pixel centres sample at -0.25, 0.25, 0.75, 1.25
  // source pixels, so 0, 0.25, 0.75, 1 (clamped at the edges).
  Source s{std::vector<float>(6, 0.5f), {0.0f, 1.0f}, {}, {}};
  const CutoutFrame frame = s.frame(4, 1, 2, 1);
  ASSERT_TRUE(check_cutout_frame(frame));
  Target t(64, 1, 1);
  pack_cutout(frame, CutoutLayout::Yuva444P10, t.target);
  EXPECT_EQ(t.word(3, 0, 0), 0);
  EXPECT_EQ(t.word(3, 1, 0), 256);  // 255.75
  EXPECT_EQ(t.word(3, 2, 0), 767);  // 767.25
  EXPECT_EQ(t.word(3, 3, 0), 1023);
  EXPECT_EQ(t.planes[3][8], Target::kMarker) << "wrote past the row";
}

TEST(CutoutPack, HalfPrecisionPlanesGiveTheSameCodes) {
  // 0.25, 0.5 and 1 are exact in both precisions (half bit patterns 0x3400, 0x3800, 0x3c00).
  Source s{{0.25f, 0.5f, 1.0f, 0.5f, 0.25f, 1.0f}, {0.5f, 0.25f}, {}, {}};
  s.fgr16 = {0x3400, 0x3800, 0x3c00, 0x3800, 0x3400, 0x3c00};
  s.pha16 = {0x3800, 0x3400};
  Target full(64, 1, 1), half(64, 1, 1);
  pack_cutout(s.frame(2, 1, 2, 1), CutoutLayout::Yuva444P10, full.target);
  pack_cutout(s.frame(2, 1, 2, 1, true), CutoutLayout::Yuva444P10, half.target);
  for (int p = 0; p < 4; ++p) {
    for (uint32_t x = 0; x < 2; ++x) EXPECT_EQ(full.word(p, x, 0), half.word(p, x, 0)) << p;
  }
  EXPECT_EQ(full.word(3, 0, 0), 512);
}

TEST(CutoutPack, ChromaOfOddSizesAveragesOnlyThePixelsThatExist) {
  // 3x3, red in the left column and blue elsewhere: chroma is 2x2; its right column covers one
  // pixel column and its bottom row one pixel row.
  const uint32_t n = 9;
  Source s;
  s.fgr.assign(3 * n, 0.0f);
  s.pha.assign(n, 1.0f);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 3; ++x) (x == 0 ? s.fgr[y * 3 + x] : s.fgr[2 * n + y * 3 + x]) = 1;
  }
  Target t(64, 3, 2);
  pack_cutout(s.frame(3, 3, 3, 3), CutoutLayout::Yuva420P, t.target);
  const auto cb8 = [](float r, float b) {
    const float y = 0.299f * r + 0.114f * b;
    return static_cast<int>(std::lround(128 + 224 * ((b - y) / 1.772f)));
  };
  const int mixed = static_cast<int>(
      std::lround(128 + 224 * ((cb8(1, 0) - 128) / 224.0f + (cb8(0, 1) - 128) / 224.0f) / 2));
  EXPECT_NEAR(t.byte(1, 0, 0), mixed, 1);
  EXPECT_EQ(t.byte(1, 1, 0), cb8(0, 1));
  EXPECT_NEAR(t.byte(1, 0, 1), mixed, 1);
  EXPECT_EQ(t.byte(1, 1, 1), cb8(0, 1));
  EXPECT_EQ(t.byte(0, 0, 0), 16 + static_cast<int>(std::lround(219 * 0.299f)));
  EXPECT_EQ(t.byte(3, 2, 2), 255);
  EXPECT_EQ(t.byte(1, 2, 0), Target::kMarker) << "wrote past the chroma row";
}

TEST(CutoutPack, MalformedPlanesAreRefused) {
  Source s{std::vector<float>(12, 0.0f), std::vector<float>(4, 0.0f), {}, {}};
  CutoutFrame frame = s.frame(2, 2, 2, 2);
  ASSERT_TRUE(check_cutout_frame(frame));
  CutoutFrame one_channel = frame;
  one_channel.foreground.channels = 1;
  CutoutFrame empty = frame;
  empty.alpha.height = 0;
  CutoutFrame no_data = frame;
  no_data.foreground.data = nullptr;
  CutoutFrame huge = frame;
  huge.alpha.width = uint64_t{1} << 40;
  CutoutFrame no_size = frame;
  no_size.width = 0;
  for (const CutoutFrame* bad : {&one_channel, &empty, &no_data, &huge, &no_size}) {
    const Status checked = check_cutout_frame(*bad);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "cutout plane does not match its shape");
  }
}

}  // namespace
}  // namespace alphacut
