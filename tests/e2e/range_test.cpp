// A part of the clip through the whole program: the frames written are the input's frames in the
// range, at times from 0, after a warm-up of the model that is not written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

// The middle pixel's coded luma of every frame.
std::vector<int> middle_luma(const fs::path& path, const fs::path& scratch) {
  std::vector<int> levels;
  for (const auto& plane : luma_planes(path, 64, 48, scratch))
    levels.push_back(plane[24 * 64 + 32]);
  return levels;
}

class RangeTest : public RunTest {};

// With a stateless model the written frames must be those a whole run writes at the same input
// times: a seek that landed on the wrong frame shows as a level 2 off.
TEST_F(RangeTest, WritesTheInputFramesOfTheRangeFromTimeZero) {
  const std::string clip_path = clip("level_steps.mp4").string();
  const std::string mean = model("mean.onnx").string();
  ASSERT_EQ(run({clip_path, "whole.mp4", "--model-path", mean}).exit_code, 0);
  const struct {
    std::vector<std::string> range;
    size_t first, count;
  } cases[] = {
      {{"--start", "4.2", "--duration", "1"}, 105, 25},  // seeks past two key frames
      {{"--start=00:03.01", "--duration=0.2"}, 76, 5},   // between two frames
      {{"--start", "5.5"}, 138, 12},                     // to the end
      {{"--duration", "0.12"}, 0, 3},
  };
  const std::vector<int> whole = middle_luma(dir_ / "whole.mp4", scratch_);
  ASSERT_EQ(whole.size(), 150u);
  for (const auto& c : cases) {
    std::vector<std::string> args = {clip_path, "part.mp4", "--model-path", mean};
    args.insert(args.end(), c.range.begin(), c.range.end());
    const Outcome o = run(args);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const std::vector<int> part = middle_luma(dir_ / "part.mp4", scratch_);
    ASSERT_EQ(part.size(), c.count) << c.range[1];
    for (size_t k = 0; k < part.size(); ++k) {
      EXPECT_NEAR(part[k], whole[c.first + k], 1) << c.range[1] << " frame " << k;
    }
    const auto times = frame_times(dir_ / "part.mp4", scratch_);
    ASSERT_TRUE(times);
    std::vector<int64_t> expected;
    for (size_t k = 0; k < c.count; ++k) expected.push_back(static_cast<int64_t>(k) * 400'000);
    EXPECT_EQ(in_100ns_units(*times), expected) << c.range[1];
  }
}

// The counter model's alpha is an eighth of the frames it has seen before: the first written mask
// shows how many warmed it, all of the second before the start.
TEST_F(RangeTest, WarmsTheModelOnTheSecondBeforeTheStart) {
  const struct {
    const char* start;
    int warm_up;
  } cases[] = {{"0.2", 5}, {"0.04", 1}, {"0", 0}};
  for (const auto& c : cases) {
    const Outcome o = run({clip("white.mp4").string(), "part.mp4", "--model-path",
                           model("counter.onnx").string(), "--start", c.start});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const std::vector<int> levels = middle_luma(dir_ / "part.mp4", scratch_);
    ASSERT_GE(levels.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      const int mask = static_cast<int>(std::lround(255.0 * std::min(1.0, (c.warm_up + k) / 8.0)));
      EXPECT_NEAR(levels[k], luma_of_mask(mask), 1) << c.start << " frame " << k;
    }
  }
}

// A clip whose first frame is at 1.5 s: the part's times count from that frame, as its length does.
TEST_F(RangeTest, CountsFromTheInputsFirstFrame) {
  const Outcome o = run({clip("late_start.mp4").string(), "part.mp4", "--model-path",
                         model("mean.onnx").string(), "--start", "0.2"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto times = frame_times(dir_ / "part.mp4", scratch_);
  ASSERT_TRUE(times);
  EXPECT_EQ(in_100ns_units(*times),
            (std::vector<int64_t>{0, 400'000, 800'000, 1'200'000, 1'600'000}));
}

TEST_F(RangeTest, StartAtOrPastTheEndFailsBeforeAnyOutput) {
  const Outcome o = run({clip("white.mp4").string(), "part.mp4", "--model-path",
                         model("mean.onnx").string(), "--start", "0.48"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.err.ends_with(
      "Error: --start 0.48 is at or past the end of the input, which is 0.48 seconds long\n"))
      << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "part.mp4"));
}

}  // namespace
}  // namespace alphacut::e2e
