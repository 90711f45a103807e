/*
 * Checks the taps of bilinear_sample_map: for each output position, two source indices and the
 * weight of the second.
 */
#include "frame/sample_map.h"

#include <gtest/gtest.h>

namespace alphacut {
namespace {

TEST(BilinearSampleMap, SameSizeIsIdentity) {
  EXPECT_EQ(bilinear_sample_map(2, 2, 0, 2), (std::vector<SampleTap>{{0, 1, 0.0f}, {1, 1, 0.0f}}));
}

TEST(BilinearSampleMap, HalvingAveragesPairs) {
  EXPECT_EQ(bilinear_sample_map(4, 2, 0, 2), (std::vector<SampleTap>{{0, 1, 0.5f}, {2, 3, 0.5f}}));
}

TEST(BilinearSampleMap, LengthBelowTwoRepeatsFirstIndex) {
  for (auto [src, dst] : {std::pair<uint64_t, uint64_t>{1, 5}, {5, 1}, {0, 3}}) {
    for (const SampleTap& tap : bilinear_sample_map(src, dst, 0, dst)) {
      EXPECT_EQ(tap, (SampleTap{0, 0, 0.0f}));
    }
  }
}

// Output i reads source position (i + 0.5) / 2 - 0.5: 0.25 for i = 1, while -0.25 and 639.25 at
// the ends clamp to 0 and 639.
TEST(BilinearSampleMap, DoublingClampsEdgesAndUsesQuarterWeights) {
  const auto taps = bilinear_sample_map(640, 1280, 0, 1280);
  EXPECT_EQ(taps[0], (SampleTap{0, 1, 0.0f}));
  EXPECT_EQ(taps[1], (SampleTap{0, 1, 0.25f}));
  EXPECT_EQ(taps[1279], (SampleTap{639, 639, 0.0f}));
}

}  // namespace
}  // namespace alphacut
