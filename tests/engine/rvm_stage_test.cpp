// The staged run (the head and encoder of the next frame beside the decoder of this one) against
// the cut network in one session: which networks split in two and where, and masks, cutout planes
// and carried state equal bit for bit whatever the caller prefetches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/onnx/graph/stage_split.h"
#include "engine/onnx/physical_cores.h"
#include "engine/onnx/rvm_onnx_engine.h"
#include "engine/onnx/rvm_split_plan.h"
#include "engine_test_support.h"

namespace alphacut {
namespace {

using testing::test_model;

// Sets ALPHACUT_ONE_SESSION while it lives.
class OneSessionForced {
 public:
  explicit OneSessionForced(const char* value = "1") { setenv("ALPHACUT_ONE_SESSION", value, 1); }
  ~OneSessionForced() { unsetenv("ALPHACUT_ONE_SESSION"); }
  OneSessionForced(const OneSessionForced&) = delete;
  OneSessionForced& operator=(const OneSessionForced&) = delete;
};

// Whether this machine gives an engine the two cores a staged run needs.
bool stages_here() {
  return model_thread_plan(available_physical_cores()).encoder > 0;
}

std::unique_ptr<RvmOnnxEngine> make_engine(const std::string& path, float ratio, bool one_session,
                                           bool foreground = false) {
  std::optional<OneSessionForced> forced;
  if (one_session) forced.emplace();
  auto engine = RvmOnnxEngine::create(path, ratio, foreground);
  EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().joined());
  return engine ? std::move(*engine) : nullptr;
}

// Frames that differ from one to the next, each at a time of its own, all alive at once so that
// no two share an address.
std::vector<VideoFrame> clip(uint32_t width, uint32_t height, uint32_t count) {
  std::vector<VideoFrame> frames;
  for (uint32_t i = 0; i < count; ++i) {
    const VideoFrame noise = testing::noise_frame(width, height, i + 1);
    frames.push_back(testing::make_frame(
        width, height,
        [&](uint32_t x, uint32_t y) {
          const uint8_t* n = noise.data().data() + size_t{y} * noise.bytes_per_row() + x * 4;
          const auto v = static_cast<uint8_t>((x * 200 / width + 9 * i + (n[0] & 31)) & 0xff);
          return std::array<uint8_t, 4>{v, static_cast<uint8_t>(y * 255 / height), n[2], 255};
        },
        i % 2 == 1 ? 20 : 0, testing::test_timestamp(1001 * i)));
  }
  return frames;
}

bool same_mask(const VideoFrame& a, const VideoFrame& b) {
  return a.width() == b.width() && a.height() == b.height() && a.timestamp() == b.timestamp() &&
         testing::levels_of(a) == testing::levels_of(b);
}

bool same_planes(const ModelPlanes& a, const ModelPlanes& b) {
  const size_t bytes = (a.element == PlaneElement::F32 ? 4 : 2) * a.channels * a.height * a.width;
  return a.element == b.element && a.channels == b.channels && a.height == b.height &&
         a.width == b.width && std::memcmp(a.data, b.data, bytes) == 0;
}

// What the caller tells the staged engine before frame i: nothing, the next frame, a frame that
// never comes, or the next frame twice.
enum class Hint { None, Next, Stray, Twice };

void hint(RvmOnnxEngine& engine, Hint h, const std::vector<VideoFrame>& frames, size_t i,
          const VideoFrame& stray) {
  const bool has_next = i + 1 < frames.size();
  if (h == Hint::Stray) engine.prefetch(stray);
  if ((h == Hint::Next || h == Hint::Twice) && has_next) engine.prefetch(frames[i + 1]);
  if (h == Hint::Twice && has_next) engine.prefetch(frames[i + 1]);
}

struct StageCase {
  const char* kind;
  uint32_t width;
  uint32_t height;
  float ratio;
};

void PrintTo(const StageCase& c, std::ostream* out) {
  *out << c.kind << " " << c.width << "x" << c.height << " ratio " << c.ratio;
}

class StagedEqualsOneSession : public ::testing::TestWithParam<StageCase> {};

// Every frame prefetched, then the same run with every kind of hint in turn.
TEST_P(StagedEqualsOneSession, MasksBitForBit) {
  if (!stages_here()) GTEST_SKIP() << "one core: the engine never stages";
  const StageCase c = GetParam();
  const std::string path = test_model(c.kind);
  const std::vector<VideoFrame> frames = clip(c.width, c.height, 9);
  const VideoFrame stray = testing::noise_frame(c.width, c.height, 99);
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed hints" : "every frame prefetched");
    auto one = make_engine(path, c.ratio, true);
    auto staged = make_engine(path, c.ratio, false);
    ASSERT_TRUE(one && staged);
    ASSERT_TRUE(one->split());
    ASSERT_FALSE(one->staged());
    ASSERT_TRUE(staged->staged());
    EXPECT_FALSE(one->prefetches());
    EXPECT_TRUE(staged->prefetches());
    for (size_t i = 0; i < frames.size(); ++i) {
      const Hint h = mixed ? static_cast<Hint>(i % 4) : Hint::Next;
      hint(*staged, h, frames, i, stray);
      auto expected = one->process_frame(frames[i]);
      auto actual = staged->process_frame(frames[i]);
      ASSERT_TRUE(expected.has_value()) << expected.error().joined();
      ASSERT_TRUE(actual.has_value()) << actual.error().joined();
      EXPECT_TRUE(same_mask(*expected, *actual)) << "frame " << i;
    }
    // Every frame but the first was started ahead; with mixed hints, those named by the call
    // before (frames 2, 4, 6, 8).
    EXPECT_EQ(staged->frames_started_ahead(), mixed ? 4u : frames.size() - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, StagedEqualsOneSession,
                         ::testing::Values(StageCase{"refiner_opset17", 641, 481, 0.375f},
                                           StageCase{"refiner_opset12", 361, 641, 0.25f},
                                           StageCase{"refiner_opset17_f16", 641, 481, 0.5f},
                                           StageCase{"refiner_opset12_f16", 97, 61, 1.0f},
                                           StageCase{"refiner_ratio_in_body", 161, 121, 0.125f},
                                           StageCase{"refiner_opset17", 1, 1, 0.5f}),
                         [](const auto& info) {
                           return std::string(info.param.kind) + "_" +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

TEST(StagedRun, CutoutPlanesBitForBit) {
  if (!stages_here()) GTEST_SKIP() << "one core: the engine never stages";
  for (const char* kind : {"refiner_opset17", "refiner_opset12_f16"}) {
    SCOPED_TRACE(kind);
    auto one = make_engine(test_model(kind), 0.375f, true, true);
    auto staged = make_engine(test_model(kind), 0.375f, false, true);
    ASSERT_TRUE(one && staged && staged->staged());
    const std::vector<VideoFrame> frames = clip(203, 117, 5);
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i + 1 < frames.size()) staged->prefetch(frames[i + 1]);
      auto expected = one->process_cutout(frames[i]);
      auto actual = staged->process_cutout(frames[i]);
      ASSERT_TRUE(expected && actual);
      EXPECT_TRUE(same_planes(expected->foreground, actual->foreground)) << "frame " << i;
      EXPECT_TRUE(same_planes(expected->alpha, actual->alpha)) << "frame " << i;
    }
  }
}

// A prefetched frame that fails (a size the carried state does not fit) leaves the state as it
// was, as in one session; so does a prefetch whose head cannot be worked out.
TEST(StagedRun, FailedPrefetchedFrameLeavesTheStateAsItWas) {
  if (!stages_here()) GTEST_SKIP() << "one core: the engine never stages";
  const std::string path = test_model("refiner_opset17");
  auto one = make_engine(path, 0.5f, true);
  auto staged = make_engine(path, 0.5f, false);
  ASSERT_TRUE(one && staged && staged->staged());
  std::vector<VideoFrame> frames = clip(161, 121, 5);
  frames[2] = testing::noise_frame(99, 77, 3);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size()) staged->prefetch(frames[i + 1]);
    auto expected = one->process_frame(frames[i]);
    auto actual = staged->process_frame(frames[i]);
    ASSERT_EQ(expected.has_value(), i != 2);
    ASSERT_EQ(actual.has_value(), i != 2);
    if (i == 2) {
      EXPECT_EQ(actual.error().chain().size(), expected.error().chain().size());
    } else {
      EXPECT_TRUE(same_mask(*expected, *actual)) << "frame " << i;
    }
  }
}

// The automatic ratio is settled by the first frame: a prefetch before it starts nothing, and the
// run still matches one session.
TEST(StagedRun, PrefetchBeforeTheAutomaticRatioIsKnown) {
  if (!stages_here()) GTEST_SKIP() << "one core: the engine never stages";
  const std::string path = test_model("refiner_opset17");
  auto one = [&] {
    OneSessionForced forced;
    return RvmOnnxEngine::create(path, kAutomaticDownsampleRatio);
  }();
  ASSERT_TRUE(one.has_value() && !(*one)->staged());
  auto staged = RvmOnnxEngine::create(path, kAutomaticDownsampleRatio);
  ASSERT_TRUE(staged.has_value() && (*staged)->staged());
  const std::vector<VideoFrame> frames = clip(640, 360, 3);
  (*staged)->prefetch(frames[0]);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size()) (*staged)->prefetch(frames[i + 1]);
    auto expected = (*one)->process_frame(frames[i]);
    auto actual = (*staged)->process_frame(frames[i]);
    ASSERT_TRUE(expected && actual);
    EXPECT_TRUE(same_mask(*expected, *actual)) << "frame " << i;
  }  // Only the last frame: the second was named before the first had settled the ratio.
  EXPECT_EQ((*staged)->frames_started_ahead(), 1u);
}

// Where the cut network splits: the encoder reads the image (never the state); the decoder reads
// the state and what it needs of the rest.
TEST(StageSplit, BoundaryFollowsTheStructure) {
  if (!stages_here()) GTEST_SKIP() << "one core: the engine never stages";
  struct Case {
    const char* kind;
    bool splits;
    bool decoder_reads_image;
    bool decoder_reads_ratio;
  };
  const Case cases[] = {
      {"refiner_opset17", true, true, false},
      // The half model's image is cast first: the decoder casts it again rather than read the
      // encoder's cast, which one session would not round.
      {"refiner_opset17_f16", true, true, false},
      {"refiner_ratio_in_body", true, true, true},
      // Everything reads the state: there is no encoder.
      {"refiner_state_first", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto plan = plan_rvm_split(test_model(c.kind), false);
    ASSERT_TRUE(plan.has_value());
    std::string why;
    const auto split = graph::split_stages(plan->cut_model, why);
    ASSERT_EQ(split.has_value(), c.splits) << why;
    auto staged = make_engine(test_model(c.kind), 0.25f, false);
    ASSERT_TRUE(staged && staged->split());
    EXPECT_EQ(staged->staged(), c.splits);
    if (!split) continue;
    const auto reads = [](const std::vector<std::string>& names, const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_EQ(split->encoder_inputs, std::vector<std::string>{plan->image_input});
    EXPECT_FALSE(split->boundary.empty());
    EXPECT_EQ(reads(split->decoder_inputs, plan->image_input), c.decoder_reads_image);
    EXPECT_EQ(reads(split->decoder_inputs, "downsample_ratio"), c.decoder_reads_ratio);
    for (const char* state : {"r1i", "r2i", "r3i", "r4i"}) {
      EXPECT_TRUE(reads(split->decoder_inputs, state)) << state;
    }
    // The stages need the boundary's element types, one each.
    EXPECT_FALSE(graph::stage_models(plan->cut_model, *split, {}, why).has_value());
  }
}

TEST(OneSessionSwitch, OnlyTheValueOneRulesTheStagesOut) {
  if (!stages_here()) GTEST_SKIP() << "one core: the engine never stages";
  const std::string path = test_model("refiner_opset17");
  for (const char* value : {"1", "0", "yes"}) {
    OneSessionForced forced(value);
    auto engine = RvmOnnxEngine::create(path, 0.25f);
    ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE((*engine)->split());
    EXPECT_EQ((*engine)->staged(), std::string(value) != "1") << value;
  }
}

}  // namespace
}  // namespace alphacut
