// The automatic downsample ratio: the authors' rule min(1, 512 / longer side) at the sizes of
// their table, on either orientation, and always a ratio the engine accepts.
#include "engine/onnx/downsample_ratio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace alphacut {
namespace {

struct RatioCase {
  uint32_t width, height;
  float ratio;
};

TEST(AutomaticDownsampleRatio, FollowsTheLongerSide) {
  const RatioCase cases[] = {
      {1, 1, 1.0f},
      {64, 48, 1.0f},
      {512, 512, 1.0f},  // the limit itself still runs at full size
      {512, 100, 1.0f},
      {513, 1, 512.0f / 513.0f},
      {1024, 576, 0.5f},
      {576, 1024, 0.5f},  // portrait frames: the height is the longer side
      {1280, 720, 0.4f},
      {1920, 1080, 0.26666668f},
      {1080, 1920, 0.26666668f},
      {3840, 2160, 0.13333334f},
      {4096, 2160, 0.125f},
      // The side rounds to 2^32 as a float: 512 / 2^32 = 2^-23, still positive and normal.
      {std::numeric_limits<uint32_t>::max(), 1, 0x1p-23f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automatic_downsample_ratio(c.width, c.height), c.ratio) << c.width << "x" << c.height;
  }
}

// A ratio outside (0, 1] would make the engine fail mid-run; a ratio that grows with the frame
// would invert the rule.
TEST(AutomaticDownsampleRatio, StaysWithinZeroToOneAndNeverGrowsWithTheSide) {
  float previous = 1.0f;
  for (uint32_t side = 1; side <= 70000; ++side) {
    const float ratio = automatic_downsample_ratio(side, 1);
    ASSERT_GT(ratio, 0.0f) << side;
    ASSERT_LE(ratio, 1.0f) << side;
    ASSERT_LE(ratio, previous) << side;
    previous = ratio;
  }
}

}  // namespace
}  // namespace alphacut
