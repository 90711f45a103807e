// Mask levels of whole runs: models of known function over flat colours, read back from the coded
// luma. Allowances cover the input's own YUV to RGB rounding and the H.264 coding of the mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

struct Colour {
  int r, g, b;
};

// The segments of levels.mp4, two frames each.
constexpr Colour kSegments[] = {{0, 0, 0},   {255, 255, 255},   {0x33, 0x66, 0x99},
                                {255, 0, 0}, {128, 128, 128},   {0, 255, 0},
                                {0, 0, 255}, {0xC0, 0xA0, 0x40}};
constexpr int kFramesPerSegment = 2;
constexpr int kLevelTolerance = 3;

// The "mean" model's alpha is mean(R, G, B) / 255, so its mask level is the rounded mean.
std::vector<int> levels_clip_lumas() {
  std::vector<int> lumas;
  for (const Colour& c : kSegments) {
    const int mean = (c.r + c.g + c.b + 1) / 3;  // nearest integer to the sum over 3
    lumas.insert(lumas.end(), kFramesPerSegment, luma_of_mask(mean));
  }
  return lumas;
}

// Every pixel of frame k lies within `tolerance` of lumas[k]; one report per frame at most.
void expect_flat_frames(const std::vector<std::vector<uint8_t>>& planes,
                        const std::vector<int>& lumas, int tolerance) {
  ASSERT_EQ(planes.size(), lumas.size());
  for (size_t k = 0; k < planes.size(); ++k) {
    const auto [low, high] = std::minmax_element(planes[k].begin(), planes[k].end());
    EXPECT_LE(std::abs(*low - lumas[k]), tolerance) << "frame " << k;
    EXPECT_LE(std::abs(*high - lumas[k]), tolerance) << "frame " << k;
  }
}

class MeanModelTest : public RunTest, public ::testing::WithParamInterface<const char*> {};

// The half-size variants return alpha at half the frame size; on flat colours the upscaled
// mask must not differ. The f16 variants run the half-precision path.
TEST_P(MeanModelTest, FlatColoursGiveTheirChannelMean) {
  const Outcome o = run({clip("levels.mp4").string(), "mask.mp4", "--model-path",
                         model(std::string(GetParam()) + ".onnx").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  expect_flat_frames(luma_planes(dir_ / "mask.mp4", 64, 48, scratch_), levels_clip_lumas(),
                     kLevelTolerance);
}

INSTANTIATE_TEST_SUITE_P(Models, MeanModelTest,
                         ::testing::Values("mean", "mean_half", "mean_f16", "mean_half_f16"),
                         [](const auto& info) { return param_name(info.param); });

struct ShapeCase {
  const char* clip;
  int width, height;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.clip;
}

class ShapeTest : public RunTest, public ::testing::WithParamInterface<ShapeCase> {};

// Phone and web shapes at their own size: portrait, and widths whose rows the colour conversion's
// vector code does not fill in whole steps. Every column of every frame, the rightmost included,
// has its frame's level: nothing unwritten or left from another frame reaches the mask.
TEST_P(ShapeTest, EveryColumnOfEveryFrameHasItsLevel) {
  const ShapeCase& c = GetParam();
  const Outcome o =
      run({clip(c.clip).string(), "mask.mp4", "--model-path", model("mean.onnx").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto output = probe_stream(dir_ / "mask.mp4", scratch_);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->width, c.width);
  EXPECT_EQ(output->height, c.height);
  const std::vector<int> lumas = {luma_of_mask(0x40), luma_of_mask(0xC8), luma_of_mask(0x80)};
  expect_flat_frames(luma_planes(dir_ / "mask.mp4", c.width, c.height, scratch_), lumas,
                     kLevelTolerance);
}

INSTANTIATE_TEST_SUITE_P(RealWorld, ShapeTest,
                         ::testing::Values(ShapeCase{"shape_1080x1920.mp4", 1080, 1920},
                                           ShapeCase{"shape_360x640.mp4", 360, 640},
                                           ShapeCase{"shape_568x320.mp4", 568, 320},
                                           ShapeCase{"shape_426x240.mp4", 426, 240},
                                           ShapeCase{"shape_854x480.mp4", 854, 480},
                                           ShapeCase{"shape_1366x768.mp4", 1366, 768}),
                         [](const auto& info) { return param_name(info.param.clip); });

struct SizeCase {
  const char* max_dimension;
  int width, height;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << "limit " << c.max_dimension;
}

class MaxDimensionTest : public RunTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MaxDimensionTest, OutputIsScaledDownWithTheSameLevels) {
  const SizeCase& c = GetParam();
  const Outcome o = run({clip("levels.mp4").string(), "mask.mp4", "--model-path",
                         model("mean.onnx").string(), "--max-dimension", c.max_dimension});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto output = probe_stream(dir_ / "mask.mp4", scratch_);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->width, c.width);
  EXPECT_EQ(output->height, c.height);
  expect_flat_frames(luma_planes(dir_ / "mask.mp4", c.width, c.height, scratch_),
                     levels_clip_lumas(), kLevelTolerance);
}

// 64x48 input. Sides are floored to even numbers; 64 / (64 / 63) is just below 63 in single
// precision; a limit at or above the longer side leaves the size alone.
INSTANTIATE_TEST_SUITE_P(Limits, MaxDimensionTest,
                         ::testing::Values(SizeCase{"32", 32, 24}, SizeCase{"33", 32, 24},
                                           SizeCase{"63", 62, 46}, SizeCase{"64", 64, 48},
                                           SizeCase{"1000", 64, 48}),
                         [](const auto& info) {
                           return "max_" + param_name(info.param.max_dimension);
                         });

using CounterTest = RunTest;

// The counter model's state counts the frames before the current one (r1o = r1i + 1) and its
// alpha is that count / 8: frame k (from 0) has the level of min(k / 8, 1). A state that was
// reset, skipped or not carried would break the staircase.
TEST_F(CounterTest, StateIsCarriedFromFrameToFrame) {
  const Outcome o =
      run({clip("white.mp4").string(), "mask.mp4", "--model-path", model("counter.onnx").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const int levels[] = {0, 32, 64, 96, 128, 159, 191, 223, 255, 255, 255, 255};
  std::vector<int> lumas;
  for (const int m : levels) lumas.push_back(luma_of_mask(m));
  expect_flat_frames(luma_planes(dir_ / "mask.mp4", 64, 48, scratch_), lumas, 2);
}

struct RotationCase {
  const char* clip;
  bool white_right, white_bottom;  // where the input's top-left quadrant ends up
};

void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.clip;
}

class RotationTest : public RunTest, public ::testing::WithParamInterface<RotationCase> {};

// The input is 64x48 with a white top-left quadrant and a display rotation in its track header;
// the mask comes out upright at 48x64.
TEST_P(RotationTest, MaskIsUpright) {
  const RotationCase& c = GetParam();
  const Outcome o =
      run({clip(c.clip).string(), "mask.mp4", "--model-path", model("mean.onnx").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto planes = luma_planes(dir_ / "mask.mp4", 48, 64, scratch_);
  ASSERT_EQ(planes.size(), 3u);
  constexpr int kMargin = 4;  // coding blurs the quadrant's edges a little
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 48; ++x) {
      if (std::abs(x - 24) < kMargin || std::abs(y - 32) < kMargin) continue;
      const bool white = (x >= 24) == c.white_right && (y >= 32) == c.white_bottom;
      const int expected = luma_of_mask(white ? 255 : 0);
      ASSERT_LE(std::abs(planes[0][y * 48 + x] - expected), 6) << "x " << x << ", y " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(QuarterTurns, RotationTest,
                         ::testing::Values(RotationCase{"rotate_90.mp4", true, false},
                                           RotationCase{"rotate_270.mp4", false, true}),
                         [](const auto& info) { return param_name(info.param.clip); });

struct RatioCase {
  std::vector<std::string> options;
  int width, height;
  int level;  // round(ratio * 255): the ratio model's alpha is the ratio it was fed
};

void PrintTo(const RatioCase& c, std::ostream* os) {
  for (const auto& option : c.options) *os << option << " ";
}

class DownsampleRatioTest : public RunTest, public ::testing::WithParamInterface<RatioCase> {};

// wide.mp4 is 1280x32. "auto" follows the frames the model is given, after --max-dimension:
// 512 / 1280 = 0.4, and 512 / 640 = 0.8 once scaled down.
TEST_P(DownsampleRatioTest, ModelIsFedTheChosenRatio) {
  const RatioCase& c = GetParam();
  std::vector<std::string> args = {clip("wide.mp4").string(), "mask.mp4", "--model-path",
                                   model("ratio.onnx").string()};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const Outcome o = run(args);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  expect_flat_frames(luma_planes(dir_ / "mask.mp4", c.width, c.height, scratch_),
                     std::vector<int>(3, luma_of_mask(c.level)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, DownsampleRatioTest,
    ::testing::Values(RatioCase{{}, 1280, 32, 64},
                      RatioCase{{"--downsample-ratio", "0.5"}, 1280, 32, 128},
                      RatioCase{{"--downsample-ratio", "auto"}, 1280, 32, 102},
                      RatioCase{
                          {"--downsample-ratio=auto", "--max-dimension", "640"}, 640, 16, 204}),
    [](const auto& info) {
      std::string name = "ratio";
      for (const auto& option : info.param.options) name += "_" + param_name(option);
      return name;
    });

}  // namespace
}  // namespace alphacut::e2e
