// The mask video's average bitrate follows the stream's rule in bits per second of real time,
// whatever clock the input's times are on, and the mask keeps its quality with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

constexpr int kWidth = 320, kHeight = 240;
// The rule's bitrate for 320x240: 4 bits per pixel, raised to the floor of 1 Mbit/s.
constexpr double kRuleBitrate = 1'000'000;
// Mean absolute difference, in levels, between a frame's mask and the mean of its colours. The
// clips use the whole budget: at a third of it the worst frame is 1.4 levels off.
constexpr double kMaskTolerance = 1.2;

// Bytes of video samples over the stream's real duration (first presentation to last end), as
// ffprobe reads the file back; nothing when it cannot.
std::optional<double> average_bitrate(const fs::path& path, const fs::path& scratch) {
  const Outcome o =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=time_base:packet=pts,duration,size", "-of", "csv=p=0", path.string()},
                  scratch, scratch);
  if (o.exit_code != 0) return std::nullopt;
  std::istringstream lines(o.out);
  std::string line;
  int64_t num = 0, den = 0, first = INT64_MAX, end = INT64_MIN, bytes = 0;
  while (std::getline(lines, line)) {
    int64_t pts = 0, duration = 0, size = 0;
    if (std::sscanf(line.c_str(), "%ld,%ld,%ld", &pts, &duration, &size) == 3) {
      first = std::min(first, pts);
      end = std::max(end, pts + duration);
      bytes += size;
    } else if (std::sscanf(line.c_str(), "%ld/%ld", &num, &den) != 2) {
      return std::nullopt;
    }
  }
  if (num <= 0 || den <= 0 || end <= first) return std::nullopt;
  return bytes * 8.0 / (double(end - first) * double(num) / double(den));
}

// The mean model's mask level of every pixel, mean(R, G, B), from the input as ffmpeg reads it
// (its tags say BT.601 limited range, as the program reads untagged pictures of this size).
std::vector<std::vector<int>> expected_lumas(const fs::path& input, const fs::path& scratch) {
  const fs::path raw = scratch / "input.rgb";
  const Outcome o =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input.string(), "-fps_mode",
                   "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                  scratch, scratch);
  if (o.exit_code != 0) return {};
  const std::string bytes = read_file(raw);
  const size_t frame = size_t{kWidth} * kHeight * 3;
  std::vector<std::vector<int>> frames;
  for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
    std::vector<int> lumas;
    for (size_t i = at; i < at + frame; i += 3) {
      const int sum = uint8_t(bytes[i]) + uint8_t(bytes[i + 1]) + uint8_t(bytes[i + 2]);
      lumas.push_back(luma_of_mask((sum + 1) / 3));
    }
    frames.push_back(std::move(lumas));
  }
  return frames;
}

class BitrateTest : public RunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BitrateTest, FollowsTheRuleInRealTimeAndKeepsTheMask) {
  const fs::path input = clip(GetParam());
  const Outcome o = run({input.string(), "mask.mp4", "--model-path", model("mean.onnx").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;

  const auto bitrate = average_bitrate(dir_ / "mask.mp4", scratch_);
  ASSERT_TRUE(bitrate);
  EXPECT_NEAR(*bitrate / kRuleBitrate, 1.0, 0.15) << *bitrate << " bit/s";
  std::printf("%s: %.0f bit/s for the rule's %.0f\n", GetParam(), *bitrate, kRuleBitrate);

  const auto expected = expected_lumas(input, scratch_);
  const auto planes = luma_planes(dir_ / "mask.mp4", kWidth, kHeight, scratch_);
  ASSERT_EQ(planes.size(), 60u);
  ASSERT_EQ(expected.size(), planes.size());
  for (size_t k = 0; k < planes.size(); ++k) {
    double difference = 0;
    for (size_t i = 0; i < planes[k].size(); ++i)
      difference += std::abs(planes[k][i] - expected[k][i]);
    EXPECT_LE(difference / double(planes[k].size()), kMaskTolerance) << "frame " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, BitrateTest,
                         ::testing::Values("busy_90000.mp4", "busy_600.mp4", "busy_30000.mp4",
                                           "busy_1000.mp4", "busy_irregular_90000.mp4",
                                           "busy_irregular_600.mp4", "busy_irregular_30000.mp4",
                                           "busy_irregular_1000.mp4"),
                         [](const auto& info) { return param_name(info.param); });

}  // namespace
}  // namespace alphacut::e2e
