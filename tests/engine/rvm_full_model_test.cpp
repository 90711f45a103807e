// The engine over the full-size RVM network (random weights) at 1080p, carrying state across
// frames. Skips when the shared model files are not present next to the source tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

// The network without the crops that cut nothing at the frames' working resolution gives the
// cutout planes of the network that keeps them, over frames carrying the state, at working sizes
// where every crop cuts nothing but one (1080p at 0.25: 480x270) and where some cut on either
// axis. The half network keeps its crops: its bytes stay as they are.
TEST_P(RvmFullModel, CropFreeEqualsKeptBitForBit) {
  const std::string path = full_model(GetParam().first);
  if (path.empty()) GTEST_SKIP() << GetParam().first << " is not available";
  struct Case {
    uint32_t width;
    uint32_t height;
    float ratio;
    size_t removed;  // of the decoder's eight
  };
  // The half network's crops copy half values: it keeps them.
  const bool half = std::string(GetParam().first).find("fp16") != std::string::npos;
  const Case cases[] = {
      {1920, 1080, 0.25f, 7}, {568, 320, 0.25f, 7}, {854, 480, 0.375f, 6}, {641, 359, 0.5f, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const FrameSize size{c.width, c.height};
    auto fitted = RvmOnnxEngine::create(path, c.ratio, true, size);
    setenv("ALPHACUT_KEEP_CROPS", "1", 1);
    auto kept = RvmOnnxEngine::create(path, c.ratio, true, size);
    unsetenv("ALPHACUT_KEEP_CROPS");
    ASSERT_TRUE(fitted.has_value() && kept.has_value());
    EXPECT_EQ((*fitted)->crops_removed(), half ? 0u : c.removed);
    EXPECT_EQ((*kept)->crops_removed(), 0u);
    std::vector<VideoFrame> frames;
    for (uint32_t i = 0; i < 3; ++i) frames.push_back(testing::noise_frame(c.width, c.height, i));
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i + 1 < frames.size()) (*fitted)->prefetch(frames[i + 1]);
      auto expected = (*kept)->process_cutout(frames[i]);
      auto actual = (*fitted)->process_cutout(frames[i]);
      ASSERT_TRUE(expected.has_value() && actual.has_value()) << "frame " << i;
      for (const auto& [a, b] : {std::pair{expected->foreground, actual->foreground},
                                 std::pair{expected->alpha, actual->alpha}}) {
        const size_t bytes =
            (a.element == PlaneElement::F32 ? 4 : 2) * a.channels * a.height * a.width;
        ASSERT_EQ(a.element, b.element);
        EXPECT_EQ(std::memcmp(a.data, b.data, bytes), 0) << "frame " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, RvmFullModel,
                         ::testing::Values(std::pair<const char*, int>{"rvm_arch_fp32.onnx", 4},
                                           std::pair<const char*, int>{"rvm_arch_fp16.onnx", 2}),
                         [](const auto& info) { return info.param.second == 4 ? "fp32" : "fp16"; });

}  // namespace
}  // namespace alphacut
