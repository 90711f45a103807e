// The engine over the full-size RVM network (random weights) at 1080p, carrying state across
// frames. Skips when the shared model files are not present next to the source tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine_selection.h"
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

INSTANTIATE_TEST_SUITE_P(Models, RvmFullModel,
                         ::testing::Values(std::pair<const char*, int>{"rvm_arch_fp32.onnx", 4},
                                           std::pair<const char*, int>{"rvm_arch_fp16.onnx", 2}),
                         [](const auto& info) { return info.param.second == 4 ? "fp32" : "fp16"; });

}  // namespace
}  // namespace alphacut
