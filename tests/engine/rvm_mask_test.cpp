// The pure per-pixel steps: image tensor from a frame, alpha to mask, quantisation.
#include "engine/onnx/rvm_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/half_float.h"
#include "engine/onnx/rvm_image.h"
#include "engine_test_support.h"

namespace alphacut {
namespace {

using testing::levels_of;
using testing::make_frame;
using testing::mask_level;
using testing::noise_frame;
using testing::reference_level;
using testing::reference_mask;
using testing::solid_frame;

TEST(QuantizeAlpha, WorkedValues) {
  const std::pair<float, uint8_t> cases[] = {
      {0.5f, 128}, {0.001f, 0},   {0.002f, 1},   {1.2f, 255}, {-0.3f, 0},
      {-0.5f, 0},  {1.5f, 255},   {0.0f, 0},     {-0.0f, 0},  {1.0f, 255},
      {1e-30f, 0}, {0.999f, 255}, {0.998f, 254}, {0.25f, 64}, {0.75f, 191},
  };
  for (auto [v, m] : cases) EXPECT_EQ(quantize_alpha(v), m) << v;
}

// The branch-free rounding must agree with roundf near every half-way point and elsewhere.
TEST(QuantizeAlpha, AgreesWithRoundingHalfAwayFromZero) {
  for (int k = 0; k < 256; ++k) {
    const float c = (static_cast<float>(k) + 0.5f) / 255.0f;
    for (float v : {c, std::nextafter(c, 0.0f), std::nextafter(c, 1.0f)}) {
      ASSERT_EQ(quantize_alpha(v), reference_level(v)) << v;
    }
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
  for (int i = 0; i < 200000; ++i) {
    const float v = dist(rng);
    ASSERT_EQ(quantize_alpha(v), reference_level(v)) << v;
  }
}

struct ResampleCase {
  uint64_t alpha_w, alpha_h;
  uint32_t width, height;
};

class RvmMaskResample : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(RvmMaskResample, MatchesPerPixelReferenceInBothPrecisions) {
  const auto [w, h, width, height] = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(w * 31 + h));
  std::uniform_real_distribution<float> dist(-0.2f, 1.2f);
  std::vector<float> alpha(w * h);
  std::vector<uint16_t> alpha_f16(w * h);
  std::vector<float> alpha_f16_wide(w * h);
  for (size_t i = 0; i < alpha.size(); ++i) {
    alpha[i] = dist(rng);
    alpha_f16[i] = float_to_half(alpha[i]);
    alpha_f16_wide[i] = half_to_float(alpha_f16[i]);
  }
  const VideoFrame frame = noise_frame(width, height, 3, 12);

  const VideoFrame mask = rvm_mask(AlphaPlane<float>{alpha, h, w}, frame).value();
  EXPECT_EQ(mask.width(), width);
  EXPECT_EQ(mask.height(), height);
  EXPECT_EQ(mask.bytes_per_row(), width);  // packed even though the input is padded
  EXPECT_EQ(mask.timestamp(), frame.timestamp());
  EXPECT_EQ(mask.data().size(), size_t{width} * height);
  EXPECT_EQ(levels_of(mask), reference_mask(alpha, h, w, width, height));

  const VideoFrame mask16 = rvm_mask(AlphaPlane<uint16_t>{alpha_f16, h, w}, frame).value();
  EXPECT_EQ(levels_of(mask16), reference_mask(alpha_f16_wide, h, w, width, height));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RvmMaskResample,
                         ::testing::Values(ResampleCase{640, 360, 1280, 720},  // upscale x2
                                           ResampleCase{64, 48, 64, 48},       // same size
                                           ResampleCase{1, 1, 1, 1},
                                           ResampleCase{1, 1, 9, 4},       // single value spread
                                           ResampleCase{5, 3, 1, 7},       // width 1
                                           ResampleCase{7, 5, 13, 11},     // odd ratios
                                           ResampleCase{100, 60, 33, 17},  // downscale
                                           ResampleCase{3000, 2, 3000, 3},
                                           ResampleCase{33, 17, 33, 17},  // same size, odd
                                           ResampleCase{1921, 3, 1921, 5}),
                         [](const auto& info) {
                           const ResampleCase& c = info.param;
                           return std::to_string(c.alpha_w) + "x" + std::to_string(c.alpha_h) +
                                  "_to_" + std::to_string(c.width) + "x" + std::to_string(c.height);
                         });

// Alpha 640 wide for a 1280 frame: column 0 takes alpha column 0, column 1 blends 0 and 1 at a
// quarter, the last column takes alpha column 639 alone.
TEST(RvmMask, DoubleWidthEdgeTaps) {
  std::vector<float> alpha(640 * 360, 0.0f);
  for (size_t y = 0; y < 360; ++y) {
    alpha[y * 640 + 1] = 1.0f;
    alpha[y * 640 + 639] = 0.5f;
  }
  const VideoFrame mask =
      rvm_mask(AlphaPlane<float>{alpha, 360, 640}, solid_frame(1280, 720, {0, 0, 0, 255})).value();
  for (uint32_t y : {0u, 359u, 719u}) {
    EXPECT_EQ(mask_level(mask, 0, y), 0);
    EXPECT_EQ(mask_level(mask, 1, y), 64);   // 0.25 * 255 = 63.75
    EXPECT_EQ(mask_level(mask, 2, y), 191);  // 0.75 * 255 = 191.25
    EXPECT_EQ(mask_level(mask, 1279, y), 128);
  }
}

TEST(RvmMask, NonFiniteSampleFailsTheFrame) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    std::vector<float> alpha(4 * 3, 0.5f);
    alpha[2 * 4 + 3] = bad;  // bottom-right corner, reached by the last output pixel only
    const auto mask = rvm_mask(AlphaPlane<float>{alpha, 3, 4}, solid_frame(8, 6, {1, 2, 3, 4}));
    ASSERT_FALSE(mask.has_value()) << bad;
    EXPECT_EQ(mask.error().chain(),
              std::vector<std::string>{"RVM alpha output contained a non-finite value"});
  }
  const uint16_t half_nan = 0x7e00;
  const std::vector<uint16_t> alpha16 = {half_nan};
  const auto mask16 = rvm_mask(AlphaPlane<uint16_t>{alpha16, 1, 1}, solid_frame(2, 2, {}));
  ASSERT_FALSE(mask16.has_value());
  EXPECT_EQ(mask16.error().message(), "RVM alpha output contained a non-finite value");
}

// Same size: every tap has fraction 0, yet a difference of two large finite neighbours overflows
// to infinity and 0 times that is NaN; a shortcut that skips the arithmetic would miss it.
TEST(RvmMask, OverflowingDifferenceAtFractionZeroFailsTheFrame) {
  for (const auto& [w, h] : {std::pair<uint64_t, uint64_t>{4, 1}, {1, 4}}) {
    const std::vector<float> alpha = {3e38f, -3e38f, 0.0f, 0.0f};
    const auto mask = rvm_mask(AlphaPlane<float>{alpha, h, w},
                               solid_frame(static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}));
    ASSERT_FALSE(mask.has_value()) << w << "x" << h;
    EXPECT_EQ(mask.error().message(), "RVM alpha output contained a non-finite value");
  }
}

// A frame one pixel wide samples alpha column 0 only, so a NaN elsewhere is never read.
TEST(RvmMask, WidthOneReadsOnlyFirstColumn) {
  std::vector<float> alpha = {0.2f, std::numeric_limits<float>::quiet_NaN(), 0.9f,
                              0.4f, std::numeric_limits<float>::quiet_NaN(), 0.1f};
  const VideoFrame mask =
      rvm_mask(AlphaPlane<float>{alpha, 2, 3}, solid_frame(1, 4, {0, 0, 0, 0})).value();
  EXPECT_EQ(levels_of(mask), (std::vector<uint8_t>{51, 64, 89, 102}));
}

TEST(RvmMask, RejectsPlaneShorterThanItsShape) {
  const std::vector<float> alpha(5, 0.0f);
  EXPECT_FALSE(rvm_mask(AlphaPlane<float>{alpha, 2, 3}, solid_frame(2, 2, {})).has_value());
  EXPECT_FALSE(rvm_mask(AlphaPlane<float>{alpha, 0, 3}, solid_frame(2, 2, {})).has_value());
}

// Every byte value in each channel, rows padded, the alpha byte varied: planes R, G, B of b/255.
TEST(RvmImage, PlanarRgbQuotientsInBothPrecisions) {
  const VideoFrame frame = make_frame(
      256, 2,
      [](uint32_t x, uint32_t y) {
        const auto v = static_cast<uint8_t>(x);
        return y == 0 ? std::array<uint8_t, 4>{v, static_cast<uint8_t>(255 - v),
                                               static_cast<uint8_t>(v ^ 0x55), 0}
                      : std::array<uint8_t, 4>{static_cast<uint8_t>(v / 2), v, 7, 255};
      },
      20);
  std::vector<float> f32;
  std::vector<uint16_t> f16;
  ASSERT_TRUE(fill_rvm_image(frame, f32));
  ASSERT_TRUE(fill_rvm_image(frame, f16));
  ASSERT_EQ(f32.size(), 3u * 256 * 2);
  ASSERT_EQ(f16.size(), f32.size());
  const size_t plane = 256 * 2;
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      const size_t o = size_t{y} * frame.bytes_per_row() + x * 4;
      const auto d = frame.data();
      const float expected[3] = {d[o + 2] / 255.0f, d[o + 1] / 255.0f, d[o] / 255.0f};
      for (size_t c = 0; c < 3; ++c) {
        const size_t i = c * plane + y * 256 + x;
        ASSERT_EQ(f32[i], expected[c]) << x << "," << y << " channel " << c;
        ASSERT_EQ(f16[i], float_to_half(expected[c])) << x << "," << y << " channel " << c;
      }
    }
  }
}

// Straightforward per-pixel image through pixel_offset: planes R, G, B of byte / 255.
std::vector<float> reference_image(const VideoFrame& frame) {
  const size_t plane = size_t{frame.width()} * frame.height();
  std::vector<float> image(plane * 3, 0.0f);
  for (uint32_t y = 0; y < frame.height(); ++y) {
    for (uint32_t x = 0; x < frame.width(); ++x) {
      const size_t o = frame.pixel_offset(x, y).value();
      const size_t i = size_t{y} * frame.width() + x;
      for (size_t c = 0; c < 3; ++c) image[c * plane + i] = frame.data()[o + 2 - c] / 255.0f;
    }
  }
  return image;
}

std::vector<uint16_t> halves_of(const std::vector<float>& values) {
  std::vector<uint16_t> halves;
  for (float v : values) halves.push_back(float_to_half(v));
  return halves;
}

// Odd sizes and padded rows, each filled into a buffer last used for a bigger frame: the reused
// buffer must come out exactly like the reference, with nothing of the previous frame left.
TEST(RvmImage, ReusedBufferMatchesPerPixelReference) {
  struct Case {
    uint32_t width, height, padding;
  };
  const Case cases[] = {{1, 1, 0},  {3, 5, 4},   {7, 2, 12}, {1921, 3, 60},
                        {17, 9, 0}, {37, 131, 8}};  // many row bands, the last one short
  std::vector<float> f32;
  std::vector<uint16_t> f16;
  const VideoFrame big = noise_frame(64, 64, 9);
  for (const Case& c : cases) {
    ASSERT_TRUE(fill_rvm_image(big, f32));
    ASSERT_TRUE(fill_rvm_image(big, f16));
    const VideoFrame frame = noise_frame(c.width, c.height, c.width, c.padding);
    ASSERT_TRUE(fill_rvm_image(frame, f32));
    ASSERT_TRUE(fill_rvm_image(frame, f16));
    const std::vector<float> expected = reference_image(frame);
    EXPECT_EQ(f32, expected) << c.width << "x" << c.height;
    EXPECT_EQ(f16, halves_of(expected)) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace alphacut
