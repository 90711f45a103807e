// The split run (the network at its working resolution, the full-size ends in the engine) against
// the whole graph: which models split, and equal masks, cutout planes and recurrent state over
// runs of several frames at odd sizes, every ratio class and both precisions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/half_float.h"
#include "engine/onnx/rvm_onnx_engine.h"
#include "engine/onnx/rvm_split_plan.h"
#include "engine_test_support.h"

namespace alphacut {
namespace {

using testing::noise_frame;
using testing::test_model;

// Sets ALPHACUT_WHOLE_GRAPH while it lives.
class WholeGraphForced {
 public:
  explicit WholeGraphForced(const char* value = "1") { setenv("ALPHACUT_WHOLE_GRAPH", value, 1); }
  ~WholeGraphForced() { unsetenv("ALPHACUT_WHOLE_GRAPH"); }
  WholeGraphForced(const WholeGraphForced&) = delete;
  WholeGraphForced& operator=(const WholeGraphForced&) = delete;
};

std::unique_ptr<RvmOnnxEngine> make_engine(const std::string& path, float ratio, bool whole,
                                           bool foreground = false) {
  std::optional<WholeGraphForced> forced;
  if (whole) forced.emplace();
  auto engine = RvmOnnxEngine::create(path, ratio, foreground);
  EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().joined());
  return engine ? std::move(*engine) : nullptr;
}

// A frame of smooth gradients with noise on top, different for every index: the subject moves,
// so the recurrent state matters. Every other frame's rows are padded, as decoded rows often are.
VideoFrame moving_frame(uint32_t width, uint32_t height, uint32_t index) {
  const VideoFrame noise = noise_frame(width, height, index + 1);
  return testing::make_frame(
      width, height,
      [&](uint32_t x, uint32_t y) {
        const uint8_t* n = noise.data().data() + size_t{y} * noise.bytes_per_row() + size_t{x} * 4;
        const auto ramp = [&](uint32_t v, uint32_t len, uint32_t shift) {
          return static_cast<uint8_t>((v * 200u / len + shift * 9u + (n[0] & 31u)) & 0xffu);
        };
        return std::array<uint8_t, 4>{ramp(x, width, index), ramp(y, height, index),
                                      ramp(x + y, width + height, 2 * index), n[3]};
      },
      index % 2 == 1 ? 44 : 0);
}

struct Comparison {
  uint64_t pixels = 0;
  uint64_t differing = 0;
  int max_difference = 0;

  void add(int a, int b) {
    ++pixels;
    const int d = std::abs(a - b);
    differing += d != 0;
    max_difference = std::max(max_difference, d);
  }
};

void compare_masks(const VideoFrame& whole, const VideoFrame& split, Comparison& result) {
  ASSERT_EQ(whole.width(), split.width());
  ASSERT_EQ(whole.height(), split.height());
  for (uint32_t y = 0; y < whole.height(); ++y) {
    for (uint32_t x = 0; x < whole.width(); ++x) {
      result.add(testing::mask_level(whole, x, y), testing::mask_level(split, x, y));
    }
  }
}

struct SplitCase {
  const char* kind;
  uint32_t width;
  uint32_t height;
  float ratio;
};

// Printed by name, not as raw bytes (the struct's padding is never written).
void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << c.kind << " " << c.width << "x" << c.height << " ratio " << c.ratio;
}

std::string case_name(const ::testing::TestParamInfo<SplitCase>& info) {
  std::string ratio = std::to_string(static_cast<int>(info.param.ratio * 1000));
  return std::string(info.param.kind) + "_" + std::to_string(info.param.width) + "x" +
         std::to_string(info.param.height) + "_r" + ratio;
}

class SplitEqualsWholeGraph : public ::testing::TestWithParam<SplitCase> {};

// Ten frames in a row, so a state carried differently would show in the later masks.
TEST_P(SplitEqualsWholeGraph, MasksOverTenFrames) {
  const SplitCase c = GetParam();
  const std::string path = test_model(c.kind);
  auto whole = make_engine(path, c.ratio, true);
  auto split = make_engine(path, c.ratio, false);
  ASSERT_TRUE(whole && split);
  ASSERT_FALSE(whole->split());
  ASSERT_TRUE(split->split());
  Comparison result;
  for (uint32_t i = 0; i < 10; ++i) {
    const VideoFrame frame = moving_frame(c.width, c.height, i);
    auto expected = whole->process_frame(frame);
    auto actual = split->process_frame(frame);
    ASSERT_TRUE(expected.has_value()) << expected.error().joined();
    ASSERT_TRUE(actual.has_value()) << actual.error().joined();
    EXPECT_EQ(actual->timestamp(), frame.timestamp());
    compare_masks(*expected, *actual, result);
  }
  EXPECT_LE(result.max_difference, 1);
  EXPECT_LE(result.differing * 1000, result.pixels) << result.differing << " of " << result.pixels;
}

constexpr float kRatios[] = {1.0f, 0.5f, 0.375f, 0.25f, 0.125f};

std::vector<SplitCase> mask_cases() {
  std::vector<SplitCase> cases;
  for (const char* kind :
       {"refiner_opset17", "refiner_opset12", "refiner_opset17_f16", "refiner_opset12_f16"}) {
    for (float ratio : kRatios) cases.push_back({kind, 641, 481, ratio});
  }
  // Portrait and tiny frames: a working resolution of one row or column clamps every tap.
  cases.push_back({"refiner_opset17", 361, 641, 0.25f});
  cases.push_back({"refiner_opset12_f16", 361, 641, 0.125f});
  cases.push_back({"refiner_opset17", 5, 3, 0.25f});
  // Other clamp bounds, and a network that still reads the ratio.
  cases.push_back({"refiner_clip_bounds", 641, 481, 0.375f});
  cases.push_back({"refiner_ratio_in_body", 641, 481, 0.25f});
  cases.push_back({"refiner_opset17", 1, 1, 0.5f});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Models, SplitEqualsWholeGraph, ::testing::ValuesIn(mask_cases()),
                         case_name);

float plane_value(const ModelPlanes& planes, size_t index) {
  return planes.element == PlaneElement::F32
             ? static_cast<const float*>(planes.data)[index]
             : half_to_float(static_cast<const uint16_t*>(planes.data)[index]);
}

// One 8-bit code of a cutout plane value, as the writer would make it.
int code(const ModelPlanes& planes, size_t index) {
  const float v = plane_value(planes, index);
  return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

void compare_planes(const ModelPlanes& whole, const ModelPlanes& split, Comparison& result) {
  ASSERT_EQ(whole.element, split.element);
  ASSERT_EQ(whole.channels, split.channels);
  ASSERT_EQ(whole.height, split.height);
  ASSERT_EQ(whole.width, split.width);
  const size_t count = whole.channels * whole.height * whole.width;
  for (size_t i = 0; i < count; ++i) result.add(code(whole, i), code(split, i));
}

class SplitCutoutEqualsWholeGraph : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCutoutEqualsWholeGraph, ColourAndAlphaOverTenFrames) {
  const SplitCase c = GetParam();
  const std::string path = test_model(c.kind);
  auto whole = make_engine(path, c.ratio, true, true);
  auto split = make_engine(path, c.ratio, false, true);
  ASSERT_TRUE(whole && split);
  ASSERT_TRUE(split->split());
  Comparison colour;
  Comparison alpha;
  for (uint32_t i = 0; i < 10; ++i) {
    const VideoFrame frame = moving_frame(c.width, c.height, i);
    auto expected = whole->process_cutout(frame);
    auto actual = split->process_cutout(frame);
    ASSERT_TRUE(expected.has_value()) << expected.error().joined();
    ASSERT_TRUE(actual.has_value()) << actual.error().joined();
    compare_planes(expected->foreground, actual->foreground, colour);
    compare_planes(expected->alpha, actual->alpha, alpha);
  }
  EXPECT_LE(colour.max_difference, 1);
  EXPECT_LE(alpha.max_difference, 1);
}

INSTANTIATE_TEST_SUITE_P(Models, SplitCutoutEqualsWholeGraph,
                         ::testing::Values(SplitCase{"refiner_opset17", 641, 481, 0.375f},
                                           SplitCase{"refiner_opset12_f16", 641, 481, 0.25f},
                                           SplitCase{"refiner_opset12", 361, 641, 1.0f}),
                         case_name);

// A composite's engine hands on its planes as 16-bit fractions: each exactly fraction16 of the
// value the cutout's engine hands on, from the split ends and from the whole graph's tensors, in
// both precisions, over frames that carry the state.
TEST(FractionPlanes, AreTheCutoutsValuesIn65535ths) {
  for (const char* kind : {"refiner_opset17", "refiner_opset12_f16"}) {
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(std::string(kind) + (whole ? " whole" : " split"));
      auto plain = make_engine(test_model(kind), 0.375f, whole, true);
      auto fractions = make_engine(test_model(kind), 0.375f, whole, true);
      ASSERT_TRUE(plain && fractions);
      ASSERT_EQ(fractions->split(), !whole);
      fractions->hand_on_fractions();
      size_t differing = 0;
      for (uint32_t i = 0; i < 3; ++i) {
        const VideoFrame frame = moving_frame(97, 61, i);
        auto expected = plain->process_cutout(frame);
        auto actual = fractions->process_cutout(frame);
        ASSERT_TRUE(expected && actual);
        for (auto [want, got] : {std::pair{&expected->foreground, &actual->foreground},
                                 std::pair{&expected->alpha, &actual->alpha}}) {
          ASSERT_EQ(got->element, PlaneElement::U16);
          ASSERT_EQ(got->channels * got->height * got->width,
                    want->channels * want->height * want->width);
          const auto* values = static_cast<const uint16_t*>(got->data);
          for (size_t v = 0; v < got->channels * got->height * got->width; ++v) {
            differing += values[v] != fraction16(plane_value(*want, v));
          }
        }
      }
      EXPECT_EQ(differing, 0u);
    }
  }
}

// Which models split: the refiner's ends in either export style do; anything else runs whole.
TEST(SplitPlan, OnlyModelsWithBothEndsRecognisedSplit) {
  struct Case {
    const char* kind;
    const char* why;  // empty: the model splits
  };
  const Case cases[] = {
      {"refiner_opset17", ""},
      {"refiner_opset12", ""},
      {"refiner_opset17_f16", ""},
      {"refiner_opset12_f16", ""},
      {"refiner_clip_bounds", ""},
      {"refiner_ratio_in_body", ""},
      {"refiner_nearest_tail", "a Resize is not a plain bilinear one"},
      {"refiner_align_corners_tail", "a Resize is not a plain bilinear one"},
      {"refiner_max_guide", "the refiner's output is not A * (src, mean) + b"},
      {"refiner_body_reads_src", "the network between the ends reads the full-size image"},
      {"mean", "no Resize scales src"},
      {"demo", "no Resize scales src"},
      {"counter", "no Resize scales src"},
      {"mean_fgr_f16", "no Resize scales src"},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto plan = plan_rvm_split(test_model(c.kind), false, &why);
    const bool splits = *c.why == '\0';
    EXPECT_EQ(plan.has_value(), splits) << c.kind << ": " << why;
    EXPECT_EQ(why, c.why) << c.kind;
    auto engine = make_engine(test_model(c.kind), 0.25f, false);
    ASSERT_TRUE(engine) << c.kind;
    EXPECT_EQ(engine->split(), splits) << c.kind;
  }
}

TEST(SplitPlan, UnreadableModelGivesNoPlan) {
  std::string why;
  EXPECT_FALSE(
      plan_rvm_split(std::string(ALPHACUT_FIXTURE_DIR) + "/no such model.onnx", false, &why));
  EXPECT_FALSE(why.empty());
}

// Damaged model files (one byte changed, or cut short) never crash the analysis: they give no
// plan, or a plan the runtime then checks. Run in the sanitizer build too.
TEST(SplitPlan, DamagedModelFilesAreHandled) {
  std::ifstream in(test_model("refiner_opset17"), std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(original.empty());
  const std::string path = ::testing::TempDir() + "damaged_refiner.onnx";
  uint32_t seed = 23;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 1664525u + 1013904223u;
    std::string bytes = original;
    if (i % 3 == 2) {
      bytes.resize(seed % bytes.size());
    } else {
      bytes[seed % bytes.size()] ^= static_cast<char>(1u << (seed >> 29));
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::string why;
    const auto plan = plan_rvm_split(path, false, &why);
    EXPECT_TRUE(plan.has_value() || !why.empty()) << i;
  }
  std::remove(path.c_str());
}

TEST(SplitPlan, HeadSizeFollowsTheGraphsRounding) {
  // opset 17 style: floor(length * ratio), at least 1; opset 12 style: the scale times the
  // length, truncated, and the ratio itself as the coordinate scale.
  const auto sized = plan_rvm_split(test_model("refiner_opset17"), false);
  const auto scaled = plan_rvm_split(test_model("refiner_opset12"), false);
  ASSERT_TRUE(sized && scaled);
  const auto a = head_size(*sized, 641, 481, 0.375f);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 240u);
  EXPECT_EQ(a->height, 180u);
  EXPECT_EQ(a->scale_x, 240.0f / 641.0f);
  const auto b = head_size(*scaled, 641, 481, 0.375f);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 240u);
  EXPECT_EQ(b->height, 180u);
  EXPECT_EQ(b->scale_x, 0.375f);
  const auto tiny = head_size(*sized, 3, 2, 0.125f);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width, 1u);
  EXPECT_EQ(tiny->height, 1u);
}

// Both ways fail a frame whose alpha is not finite with the mask step's message.
TEST(SplitRun, NonFiniteAlphaFailsLikeTheWholeGraph) {
  const std::string path = test_model("refiner_nan_alpha");
  for (const bool whole : {true, false}) {
    auto engine = make_engine(path, 0.25f, whole);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->split(), !whole);
    auto mask = engine->process_frame(moving_frame(64, 48, 0));
    ASSERT_FALSE(mask.has_value()) << (whole ? "whole" : "split");
    EXPECT_EQ(mask.error().message(), "RVM alpha output contained a non-finite value");
  }
}

// A failed frame (here a size change the recurrent state does not fit) leaves the state as it
// was: the next frames come out as the whole graph's after the same failure.
TEST(SplitRun, FailedFrameLeavesTheStateAsItWas) {
  const std::string path = test_model("refiner_opset17");
  auto whole = make_engine(path, 0.5f, true);
  auto split = make_engine(path, 0.5f, false);
  ASSERT_TRUE(whole && split);
  Comparison result;
  for (uint32_t i = 0; i < 4; ++i) {
    const bool odd_size = i == 2;
    const VideoFrame frame = moving_frame(odd_size ? 99 : 161, odd_size ? 77 : 121, i);
    auto expected = whole->process_frame(frame);
    auto actual = split->process_frame(frame);
    ASSERT_EQ(expected.has_value(), !odd_size);
    ASSERT_EQ(actual.has_value(), !odd_size) << (actual ? "" : actual.error().joined());
    if (!odd_size) compare_masks(*expected, *actual, result);
  }
  EXPECT_LE(result.max_difference, 1);
  EXPECT_LE(result.differing * 1000, result.pixels);
}

TEST(WholeGraphSwitch, OnlyTheValueOneForcesTheWholeGraph) {
  const std::string path = test_model("refiner_opset17");
  {
    WholeGraphForced forced("1");
    auto engine = RvmOnnxEngine::create(path, 0.25f);
    ASSERT_TRUE(engine.has_value());
    EXPECT_FALSE((*engine)->split());
  }
  {
    WholeGraphForced other("0");
    auto engine = RvmOnnxEngine::create(path, 0.25f);
    ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE((*engine)->split());
  }
}

// The full-size network, when one is named by ALPHACUT_FULL_MODEL (not part of the repository).
TEST(SplitFullModel, MatchesTheWholeGraphOverTenFrames) {
  const char* path = std::getenv("ALPHACUT_FULL_MODEL");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "ALPHACUT_FULL_MODEL not set";
  auto whole = make_engine(path, 0.25f, true);
  auto split = make_engine(path, 0.25f, false);
  ASSERT_TRUE(whole && split);
  ASSERT_TRUE(split->split());
  Comparison result;
  for (uint32_t i = 0; i < 10; ++i) {
    const VideoFrame frame = moving_frame(641, 481, i);
    auto expected = whole->process_frame(frame);
    auto actual = split->process_frame(frame);
    ASSERT_TRUE(expected.has_value() && actual.has_value());
    compare_masks(*expected, *actual, result);
  }
  EXPECT_LE(result.max_difference, 1);
  EXPECT_LE(result.differing * 1000, result.pixels) << result.differing << " of " << result.pixels;
  RecordProperty("differing_pixels", std::to_string(result.differing));
  RecordProperty("pixels", std::to_string(result.pixels));
}

}  // namespace
}  // namespace alphacut
