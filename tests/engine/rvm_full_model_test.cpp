// The engine over the full-size RVM network (random weights) at 1080p, carrying state across
// frames. Skips when the shared model files are not present next to the source tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/engine_selection.h"
#include "engine/onnx/rvm_onnx_engine.h"
#include "engine_test_support.h"

namespace alphacut {
namespace {

// The shared models sit in shared/models beside the checkout (or beside its parent, for a
// worktree kept one level down).
std::string full_model(const std::string& file) {
  std::filesystem::path dir = ALPHACUT_SOURCE_DIR;
  for (int up = 0; up < 2; ++up) {
    dir = dir.parent_path();
    const auto path = dir / "shared" / "models" / file;
    if (std::filesystem::exists(path)) return path.string();
  }
  return {};
}

class RvmFullModel : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(RvmFullModel, RunsSeveralFullHdFramesCarryingState) {
  const auto [file, frames] = GetParam();
  const std::string path = full_model(file);
  if (path.empty()) GTEST_SKIP() << file << " is not available";
  auto engine = create_engine({path, 0.25f});
  ASSERT_TRUE(engine.has_value()) << engine.error().joined();
  for (int i = 0; i < frames; ++i) {
    const auto timestamp = testing::test_timestamp(1001 * i, 30000);
    const VideoFrame frame = testing::make_frame(
        1920, 1080,
        [i](uint32_t x, uint32_t y) {
          const auto v = static_cast<uint8_t>((x / 8 + y / 8 + 40 * i) & 0xff);
          return std::array<uint8_t, 4>{v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(x),
                                        255};
        },
        0, timestamp);
    auto mask = (*engine)->process_frame(frame);
    ASSERT_TRUE(mask.has_value()) << "frame " << i << ": " << mask.error().joined();
    EXPECT_EQ(mask->width(), 1920u);
    EXPECT_EQ(mask->height(), 1080u);
    EXPECT_EQ(mask->timestamp(), timestamp);
  }
  // The carried state has 1080p shapes: a smaller frame fails in the runtime and leaves the state
  // intact for the next full-size frame.
  const auto small = (*engine)->process_frame(testing::noise_frame(1280, 720));
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().chain().size(), 1u);
  EXPECT_TRUE((*engine)->process_frame(testing::noise_frame(1920, 1080)).has_value());
}

// The cut network in two stages gives the bytes one session gives, over frames carrying the state
// at a ratio below one (where a half model's image is no longer exactly a half).
TEST_P(RvmFullModel, StagedEqualsOneSessionBitForBit) {
  const std::string path = full_model(GetParam().first);
  if (path.empty()) GTEST_SKIP() << GetParam().first << " is not available";
  setenv("ALPHACUT_ONE_SESSION", "1", 1);
  auto one = RvmOnnxEngine::create(path, 0.375f);
  unsetenv("ALPHACUT_ONE_SESSION");
  auto staged = RvmOnnxEngine::create(path, 0.375f);
  ASSERT_TRUE(one.has_value() && staged.has_value());
  if (!(*staged)->staged()) GTEST_SKIP() << "the engine does not stage on this machine";
  std::vector<VideoFrame> frames;
  for (uint32_t i = 0; i < 5; ++i) frames.push_back(testing::noise_frame(641, 359, i + 1));
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size()) (*staged)->prefetch(frames[i + 1]);
    auto expected = (*one)->process_frame(frames[i]);
    auto actual = (*staged)->process_frame(frames[i]);
    ASSERT_TRUE(expected.has_value() && actual.has_value()) << "frame " << i;
    EXPECT_EQ(testing::levels_of(*expected), testing::levels_of(*actual)) << "frame " << i;
  }
  EXPECT_EQ((*staged)->frames_started_ahead(), frames.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Models, RvmFullModel,
                         ::testing::Values(std::pair<const char*, int>{"rvm_arch_fp32.onnx", 4},
                                           std::pair<const char*, int>{"rvm_arch_fp16.onnx", 2}),
                         [](const auto& info) { return info.param.second == 4 ? "fp32" : "fp16"; });

}  // namespace
}  // namespace alphacut
