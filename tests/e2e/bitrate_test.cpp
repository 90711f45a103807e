// The mask video's average bitrate follows the stream's rule in bits per second of real time,
// whatever clock the input's times are on, and the mask keeps its quality with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
// clips use the whole budget: here no frame is 1 level off, at a third of it the worst is 1.5.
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

// The mean model's mask level of every pixel, mean(R, G, B), from the input's decoded 4:2:0
// samples read as the program reads these untagged clips: BT.601 limited range, chroma read
// bilinearly from samples sited level with the first luma column and half-way between rows.
std::vector<std::vector<int>> expected_lumas(const fs::path& input, const fs::path& scratch) {
  const fs::path raw = scratch / "input.yuv";
  const Outcome o =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input.string(), "-fps_mode",
                   "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw.string()},
                  scratch, scratch);
  if (o.exit_code != 0) return {};
  const std::string bytes = read_file(raw);
  constexpr int kChromaWidth = kWidth / 2, kChromaHeight = kHeight / 2;
  const size_t luma = size_t{kWidth} * kHeight, frame = luma * 3 / 2;
  std::vector<std::vector<int>> frames;
  for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
    const auto* y_plane = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const uint8_t* planes[2] = {y_plane + luma, y_plane + luma + luma / 4};
    const auto chroma = [&](int plane, int x, int y) {
      const double px = x / 2.0, py = (y - 0.5) / 2;
      const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
      const double fx = px - x0, fy = py - y0;
      const auto sample = [&](int i, int j) {
        return double(planes[plane][std::clamp(j, 0, kChromaHeight - 1) * kChromaWidth +
                                    std::clamp(i, 0, kChromaWidth - 1)]);
      };
      const double top = sample(x0, y0) * (1 - fx) + sample(x0 + 1, y0) * fx;
      const double bottom = sample(x0, y0 + 1) * (1 - fx) + sample(x0 + 1, y0 + 1) * fx;
      return ((top * (1 - fy) + bottom * fy) - 128) / 224;
    };
    const auto byte_of = [](double level) {
      return int(std::floor(std::clamp(level, 0.0, 255.0) + 0.5));
    };
    std::vector<int> lumas;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double yn = (y_plane[y * kWidth + x] - 16) / 219.0;
        const double pb = chroma(0, x, y), pr = chroma(1, x, y);
        const int sum = byte_of(255 * (yn + 1.402 * pr)) +
                        byte_of(255 * (yn - 0.202008 / 0.587 * pb - 0.419198 / 0.587 * pr)) +
                        byte_of(255 * (yn + 1.772 * pb));
        lumas.push_back(luma_of_mask((sum + 1) / 3));
      }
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
