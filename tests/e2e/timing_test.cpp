// Every input frame gives one output frame at the same presentation time, in an H.264 MP4 file.
#include <gtest/gtest.h>

#include <set>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

// What makes a clip worth running: checked on the input, so a fixture cannot quietly lose it.
enum class Shape { Regular, BFrames, LateStart, Irregular };

struct TimingCase {
  const char* clip;
  Shape shape;
  int width, height;  // of the output
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.clip;
}

void expect_shape(const TimingCase& c, const StreamInfo& input, const Timeline& times) {
  ASSERT_GE(times.pts.size(), 3u);
  switch (c.shape) {
    case Shape::Regular:
      break;
    case Shape::BFrames:
      EXPECT_TRUE(input.has_b_frames);
      break;
    case Shape::LateStart:
      EXPECT_GT(times.pts.front(), 0);
      break;
    case Shape::Irregular: {
      std::set<int64_t> steps;
      for (size_t i = 1; i < times.pts.size(); ++i) steps.insert(times.pts[i] - times.pts[i - 1]);
      EXPECT_GT(steps.size(), 1u);
      break;
    }
  }
}

class TimingTest : public RunTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TimingTest, OneOutputFramePerInputFrameAtItsTime) {
  const TimingCase& c = GetParam();
  const auto input = probe_stream(clip(c.clip), scratch_);
  const auto input_times = frame_times(clip(c.clip), scratch_);
  ASSERT_TRUE(input && input_times);
  expect_shape(c, *input, *input_times);

  const Outcome o =
      run({clip(c.clip).string(), "mask.mp4", "--model-path", model("mean.onnx").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;

  const auto output = probe_stream(dir_ / "mask.mp4", scratch_);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->codec_name, "h264");
  EXPECT_EQ(output->major_brand, "isom");  // an MP4 file, not a QuickTime movie
  EXPECT_EQ(output->pix_fmt, "yuv420p");
  EXPECT_EQ(output->width, c.width);
  EXPECT_EQ(output->height, c.height);

  // The program keeps times in 100-ns units: each output time is its input time rounded to the
  // nearest unit. The output's ticks are whole units, so reading them back rounds nothing.
  const auto output_times = frame_times(dir_ / "mask.mp4", scratch_);
  ASSERT_TRUE(output_times);
  EXPECT_EQ(10'000'000 * output_times->num % output_times->den, 0)
      << output_times->num << "/" << output_times->den;
  EXPECT_EQ(in_100ns_units(*output_times), in_100ns_units(*input_times));
}

INSTANTIATE_TEST_SUITE_P(Clips, TimingTest,
                         ::testing::Values(TimingCase{"rate_2997.mp4", Shape::Regular, 64, 48},
                                           TimingCase{"rate_25.mp4", Shape::Regular, 64, 48},
                                           TimingCase{"irregular.mp4", Shape::Irregular, 64, 48},
                                           TimingCase{"late_start.mp4", Shape::LateStart, 64, 48},
                                           TimingCase{"bframes.mp4", Shape::BFrames, 64, 48},
                                           TimingCase{"clip.mov", Shape::Regular, 64, 48},
                                           TimingCase{"rotate_90.mp4", Shape::Regular, 48, 64}),
                         [](const auto& info) { return param_name(info.param.clip); });

}  // namespace
}  // namespace alphacut::e2e
