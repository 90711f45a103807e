// The mask and the cutout's planes scale a working-size plane to the frame by one rule: for the
// same plane, the mask's levels are the cutout's alpha rows quantised, and both match the rule
// written out per pixel, in each element type, over the sizes real runs meet.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/half_float.h"
#include "encoder/plane_scaling.h"
#include "engine/onnx/rvm_mask.h"
#include "engine_test_support.h"

namespace alphacut {
namespace {

using testing::levels_of;
using testing::reference_level;
using testing::reference_mask;
using testing::solid_frame;
using testing::test_timestamp;

struct ScalingCase {
  uint64_t plane_w, plane_h;
  uint32_t width, height;
};

std::string case_name(const ::testing::TestParamInfo<ScalingCase>& info) {
  const ScalingCase& c = info.param;
  return std::to_string(c.plane_w) + "x" + std::to_string(c.plane_h) + "_to_" +
         std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Values a little outside 0..1, as a network's raw output may be, in a fixed pseudo-random order.
std::vector<float> plane_values(const ScalingCase& c) {
  std::mt19937 rng(static_cast<uint32_t>(c.plane_w * 7919 + c.plane_h));
  std::uniform_real_distribution<float> dist(-0.1f, 1.1f);
  std::vector<float> values(c.plane_w * c.plane_h);
  for (float& v : values) v = dist(rng);
  return values;
}

// The cutout's alpha rows, quantised as the mask quantises them.
std::vector<uint8_t> cutout_alpha_levels(const ScalingCase& c, const void* alpha,
                                         PlaneElement element) {
  // The colour planes are not read here; the alpha plane stands in for them.
  CutoutFrame frame{c.width, c.height, test_timestamp(), {}, {}, nullptr};
  frame.foreground = ModelPlanes{alpha, element, 1, c.plane_h, c.plane_w};
  frame.alpha = ModelPlanes{alpha, element, 1, c.plane_h, c.plane_w};
  pack_detail::ScaledChannels scaled(frame);
  std::vector<uint8_t> levels;
  for (uint32_t y = 0; y < c.height; ++y) {
    const float* row = scaled.alpha.row(y);
    for (uint32_t x = 0; x < c.width; ++x) levels.push_back(quantize_alpha(row[x]));
  }
  return levels;
}

class PlaneScalingUses : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(PlaneScalingUses, MaskAndCutoutGiveEqualRowsInEveryElementType) {
  const ScalingCase c = GetParam();
  const std::vector<float> f32 = plane_values(c);
  std::vector<uint16_t> f16(f32.size());
  std::vector<float> f16_wide(f32.size());
  std::vector<uint16_t> u16(f32.size());
  std::vector<float> u16_wide(f32.size());
  for (size_t i = 0; i < f32.size(); ++i) {
    f16[i] = float_to_half(f32[i]);
    f16_wide[i] = half_to_float(f16[i]);
    u16[i] = fraction16(f32[i]);
    u16_wide[i] = from_fraction16(u16[i]);
  }
  const VideoFrame frame = solid_frame(c.width, c.height, {9, 9, 9, 255});

  const auto mask =
      levels_of(rvm_mask(AlphaPlane<float>{f32, c.plane_h, c.plane_w}, frame).value());
  const auto expected = reference_mask(f32, c.plane_h, c.plane_w, c.width, c.height);
  EXPECT_EQ(mask, expected);
  EXPECT_EQ(cutout_alpha_levels(c, f32.data(), PlaneElement::F32), expected);

  const auto mask16 =
      levels_of(rvm_mask(AlphaPlane<uint16_t>{f16, c.plane_h, c.plane_w}, frame).value());
  const auto expected16 = reference_mask(f16_wide, c.plane_h, c.plane_w, c.width, c.height);
  EXPECT_EQ(mask16, expected16);
  EXPECT_EQ(cutout_alpha_levels(c, f16.data(), PlaneElement::F16), expected16);

  // Fractions (the composite's planes) only reach the cutout's side.
  EXPECT_EQ(cutout_alpha_levels(c, u16.data(), PlaneElement::U16),
            reference_mask(u16_wide, c.plane_h, c.plane_w, c.width, c.height));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PlaneScalingUses,
    ::testing::Values(ScalingCase{270, 480, 1080, 1920},    // portrait 1080p at ratio 0.25
                      ScalingCase{1080, 1920, 1080, 1920},  // the whole model's plane
                      ScalingCase{142, 80, 568, 320},       // ratio 0.25
                      ScalingCase{284, 160, 568, 320},      // ratio 0.5
                      ScalingCase{568, 320, 568, 320},
                      ScalingCase{214, 120, 854, 480},  // 854 / 4 rounded up
                      ScalingCase{427, 240, 854, 480}, ScalingCase{107, 61, 427, 241},  // odd sizes
                      ScalingCase{427, 241, 427, 241},
                      ScalingCase{250, 141, 1000, 562},                      // not a multiple of 16
                      ScalingCase{33, 17, 33, 17}, ScalingCase{5, 3, 1, 7},  // one column
                      ScalingCase{1, 1, 9, 4},                               // one value spread
                      ScalingCase{100, 60, 33, 17}),                         // downscale
    case_name);

}  // namespace
}  // namespace alphacut
