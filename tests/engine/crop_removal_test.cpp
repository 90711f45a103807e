// The network without the decoder's crops that cut nothing at the run's working resolution against
// the network that keeps them: which crops go at which sizes, and masks, cutout planes and carried
// state equal bit for bit, in one session and in two stages, and when frames change size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine_selection.h"
#include "engine/onnx/rvm_onnx_engine.h"
#include "engine/onnx/rvm_split_plan.h"
#include "engine_test_support.h"

namespace alphacut {
namespace {

using testing::test_model;

// Sets an environment switch while it lives.
class Switch {
 public:
  Switch(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~Switch() { unsetenv(name_); }
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

 private:
  const char* name_;
};

struct Engines {
  std::unique_ptr<RvmOnnxEngine> fitted;  // told the frames' size
  std::unique_ptr<RvmOnnxEngine> kept;    // the same, with ALPHACUT_KEEP_CROPS=1
};

Engines make_engines(const std::string& path, float ratio, FrameSize size, bool one_session,
                     bool foreground = false) {
  std::optional<Switch> one;
  if (one_session) one.emplace("ALPHACUT_ONE_SESSION", "1");
  auto fitted = RvmOnnxEngine::create(path, ratio, foreground, size);
  Switch keep("ALPHACUT_KEEP_CROPS", "1");
  auto kept = RvmOnnxEngine::create(path, ratio, foreground, size);
  EXPECT_TRUE(fitted.has_value() && kept.has_value());
  if (!fitted || !kept) return {};
  EXPECT_EQ((*kept)->crops_removed(), 0u);
  return {std::move(*fitted), std::move(*kept)};
}

// Frames that differ from one to the next, each at a time of its own.
std::vector<VideoFrame> clip(uint32_t width, uint32_t height, uint32_t count, uint32_t first = 0) {
  std::vector<VideoFrame> frames;
  for (uint32_t i = first; i < first + count; ++i) {
    const VideoFrame noise = testing::noise_frame(width, height, i + 1);
    frames.push_back(testing::make_frame(
        width, height,
        [&](uint32_t x, uint32_t y) {
          const uint8_t* n = noise.data().data() + size_t{y} * noise.bytes_per_row() + x * 4;
          const auto v = static_cast<uint8_t>((x * 180 / width + 11 * i + (n[1] & 63)) & 0xff);
          return std::array<uint8_t, 4>{n[0], v, static_cast<uint8_t>(y * 255 / height), 255};
        },
        0, testing::test_timestamp(1001 * i)));
  }
  return frames;
}

bool same_planes(const ModelPlanes& a, const ModelPlanes& b) {
  const size_t bytes = (a.element == PlaneElement::F32 ? 4 : 2) * a.channels * a.height * a.width;
  return a.element == b.element && a.channels == b.channels && a.height == b.height &&
         a.width == b.width && std::memcmp(a.data, b.data, bytes) == 0;
}

// Runs both engines over `frames`, each next frame named first; the masks must match.
void expect_same_masks(Engines& e, const std::vector<VideoFrame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size()) {
      e.fitted->prefetch(frames[i + 1]);
      e.kept->prefetch(frames[i + 1]);
    }
    auto expected = e.kept->process_frame(frames[i]);
    auto actual = e.fitted->process_frame(frames[i]);
    ASSERT_EQ(expected.has_value(), actual.has_value()) << "frame " << i;
    if (!expected) {
      EXPECT_EQ(actual.error().chain(), expected.error().chain()) << "frame " << i;
      continue;
    }
    EXPECT_EQ(testing::levels_of(*expected), testing::levels_of(*actual)) << "frame " << i;
  }
}

struct CropCase {
  const char* kind;
  uint32_t width;
  uint32_t height;
  float ratio;
  // Of the four Slices (height then width, at half the working resolution and at the whole).
  size_t removed;
};

void PrintTo(const CropCase& c, std::ostream* out) {
  *out << c.kind << " " << c.width << "x" << c.height << " ratio " << c.ratio;
}

class CropFreeEqualsKept : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropFreeEqualsKept, MasksAndCutoutsBitForBit) {
  const CropCase c = GetParam();
  const std::string path = test_model(c.kind);
  const FrameSize size{c.width, c.height};
  const std::vector<VideoFrame> frames = clip(c.width, c.height, 5);
  for (const bool one_session : {true, false}) {
    SCOPED_TRACE(one_session ? "one session" : "default stages");
    Engines masks = make_engines(path, c.ratio, size, one_session);
    ASSERT_TRUE(masks.fitted && masks.fitted->split());
    EXPECT_EQ(masks.fitted->crops_removed(), c.removed);
    EXPECT_EQ(masks.fitted->staged(), masks.kept->staged());
    expect_same_masks(masks, frames);

    Engines cutouts = make_engines(path, c.ratio, size, one_session, true);
    ASSERT_TRUE(cutouts.fitted);
    for (size_t i = 0; i < frames.size(); ++i) {
      auto expected = cutouts.kept->process_cutout(frames[i]);
      auto actual = cutouts.fitted->process_cutout(frames[i]);
      ASSERT_TRUE(expected.has_value() && actual.has_value()) << "frame " << i;
      EXPECT_TRUE(same_planes(expected->foreground, actual->foreground)) << "frame " << i;
      EXPECT_TRUE(same_planes(expected->alpha, actual->alpha)) << "frame " << i;
    }
  }
}

// Working sizes: every extent even at both levels; odd at the half level only (one axis or the
// other, as 1080p at 0.25 gives); odd at both levels on one axis; odd everywhere (nothing to
// remove, the network as it is); odd but for one crop. A decoder that computes in half precision
// keeps its crops.
INSTANTIATE_TEST_SUITE_P(Sizes, CropFreeEqualsKept,
                         ::testing::Values(CropCase{"decoder_crops", 160, 120, 0.5f, 4},
                                           CropCase{"decoder_crops", 284, 160, 0.5f, 3},
                                           CropCase{"decoder_crops", 160, 90, 0.5f, 2},
                                           CropCase{"decoder_crops", 97, 61, 1.0f, 0},
                                           CropCase{"decoder_crops", 320, 240, 0.25f, 4},
                                           CropCase{"decoder_crops_f16", 160, 120, 0.5f, 4},
                                           CropCase{"decoder_crops_f16", 142, 80, 1.0f, 3},
                                           CropCase{"decoder_crops_f16", 75, 49, 1.0f, 1},
                                           CropCase{"decoder_crops_half", 160, 120, 0.5f, 0}),
                         [](const auto& info) {
                           return std::string(info.param.kind) + "_" +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// Frames of a size the network was not fitted to: from the first such frame on, the network runs
// whole, with the results (and failures, where the carried state does not fit) of the kept one.
TEST(CropFreeNetwork, FramesOfAnotherSizeRunTheWholeNetwork) {
  const std::string path = test_model("decoder_crops");
  struct Case {
    const char* name;
    std::vector<FrameSize> sizes;
  };
  const Case cases[] = {
      {"first frame of another size", {{97, 61}, {97, 61}, {160, 120}}},
      {"a later frame", {{160, 120}, {160, 120}, {97, 61}, {160, 120}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool one_session : {true, false}) {
      Engines e = make_engines(path, 0.5f, {160, 120}, one_session);
      ASSERT_TRUE(e.fitted);
      EXPECT_EQ(e.fitted->crops_removed(), 4u);
      std::vector<VideoFrame> frames;
      for (const FrameSize& size : c.sizes) {
        auto one = clip(size.width, size.height, 1, static_cast<uint32_t>(frames.size()));
        frames.push_back(std::move(one.front()));
      }
      expect_same_masks(e, frames);
      EXPECT_EQ(e.fitted->crops_removed(), 0u);
    }
  }
}

// The automatic ratio is worked out from the size given, as the first frame would settle it.
TEST(CropFreeNetwork, AutomaticRatioFitsTheGivenSize) {
  const std::string path = test_model("decoder_crops");
  // 0.5 for a side of 1024.
  auto engine = RvmOnnxEngine::create(path, kAutomaticDownsampleRatio, false, FrameSize{1024, 80});
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ((*engine)->crops_removed(), 4u);
  Switch keep("ALPHACUT_KEEP_CROPS", "1");
  auto kept = RvmOnnxEngine::create(path, kAutomaticDownsampleRatio, false, FrameSize{1024, 80});
  ASSERT_TRUE(kept.has_value());
  Engines e{std::move(*engine), std::move(*kept)};
  expect_same_masks(e, clip(1024, 80, 3));
  EXPECT_EQ(e.fitted->crops_removed(), 4u);
}

// The plan fitted to a working resolution: the decoder's crops go where they cut nothing; a
// network without crops, or one not fitted, keeps its cut network.
TEST(CropFreeNetwork, PlanFittedToAWorkingResolution) {
  struct Case {
    const char* kind;
    std::optional<RvmSplitFit> fit;
    size_t removed;
  };
  const Case cases[] = {
      {"decoder_crops", RvmSplitFit{160, 120, 0.5f}, 4},
      {"decoder_crops", RvmSplitFit{97, 61, 1.0f}, 0},
      {"decoder_crops", std::nullopt, 0},
      {"refiner_opset17", RvmSplitFit{160, 120, 0.5f}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::ifstream in(test_model(c.kind), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto plan = plan_rvm_split_from_bytes(bytes, false, nullptr, c.fit);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->crops_removed, c.removed);
    if (c.removed == 0) {
      EXPECT_EQ(plan->cut_model, plan_rvm_split_from_bytes(bytes, false)->cut_model);
    }
  }
  auto unsized = RvmOnnxEngine::create(test_model("decoder_crops"), 0.5f);
  ASSERT_TRUE(unsized.has_value());
  EXPECT_EQ((*unsized)->crops_removed(), 0u);
}

// The program's way in: the decoder's frame size reaches the engine through its configuration.
TEST(CropFreeNetwork, EngineSelectionPassesTheFrameSize) {
  for (const bool sized : {false, true}) {
    EngineConfig config{test_model("decoder_crops"), 0.5f};
    if (sized) config.frame_size = FrameSize{160, 120};
    auto engine = create_engine(config);
    ASSERT_TRUE(engine.has_value());
    const auto* rvm = dynamic_cast<const RvmOnnxEngine*>(engine->get());
    ASSERT_NE(rvm, nullptr);
    EXPECT_EQ(rvm->crops_removed(), sized ? 4u : 0u);
  }
}

TEST(KeepCropsSwitch, OnlyTheValueOneKeepsTheCrops) {
  for (const char* value : {"1", "0", "yes"}) {
    Switch keep("ALPHACUT_KEEP_CROPS", value);
    auto engine =
        RvmOnnxEngine::create(test_model("decoder_crops"), 0.5f, false, FrameSize{160, 120});
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ((*engine)->crops_removed(), std::string(value) == "1" ? 0u : 4u) << value;
  }
}

}  // namespace
}  // namespace alphacut
