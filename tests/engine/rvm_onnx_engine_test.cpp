// RvmOnnxEngine over small generated models: construction checks in order, per-frame errors,
// exact masks in both precisions and the recurrent state carried between frames.
#include "engine/onnx/rvm_onnx_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "base/half_float.h"
#include "engine_test_support.h"

namespace alphacut {
namespace {

using testing::levels_of;
using testing::mask_level;
using testing::noise_frame;
using testing::reference_mask;
using testing::solid_frame;
using testing::test_model;
using Chain = std::vector<std::string>;

// A failed create is recorded with EXPECT because gtest's ASSERT macros need a function returning
// void. The failure therefore does not stop the caller: it gets a null pointer, which it must test
// before using the engine.
std::unique_ptr<RvmOnnxEngine> engine_for(const std::string& kind, float ratio = 0.25f) {
  auto engine = RvmOnnxEngine::create(test_model(kind), ratio);
  EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().joined());
  return engine ? std::move(*engine) : nullptr;
}

// Success is turned into the marker "(constructed)", which equals no expected message, so a model
// that is wrongly accepted shows up as an ordinary mismatch in the comparison.
Chain construction_error(const std::string& path, float ratio = 0.25f) {
  auto engine = RvmOnnxEngine::create(path, ratio);
  if (engine) return {"(constructed)"};
  return engine.error().chain();
}

// The engine comes in by reference, so the frame runs on the caller's own recurrent state and
// later frames in the same test see whatever this one left behind.
Chain frame_error(RvmOnnxEngine& engine, const VideoFrame& frame) {
  auto mask = engine.process_frame(frame);
  if (mask) return {"(processed)"};
  return mask.error().chain();
}

TEST(RvmOnnxEngineCreate, MissingModelPathIsReportedBeforeTheRatio) {
  // Both arguments are bad, and the chain must hold the path message alone. That is what fixes the
  // order of the two checks.
  EXPECT_EQ(construction_error("no-such-dir/model.onnx", std::nanf("")),
            Chain{"RVM model path does not exist: no-such-dir/model.onnx"});
}

TEST(RvmOnnxEngineCreate, RatioMustBeFiniteWithinZeroToOne) {
  const float inf = std::numeric_limits<float>::infinity();
  // The first entry is the smallest float above 1, 1 + 2^-23 or about 1.00000012, so the upper
  // bound has no slack. The texts also fix the number format: the sign of negative zero is kept,
  // and 2 is printed without a fraction.
  const std::pair<float, const char*> rejected[] = {
      {std::nextafter(1.0f, 2.0f), "1.0000001"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {2.0f, "2"},
      {1.5f, "1.5"},
      {-0.25f, "-0.25"},
      {std::nanf(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // The ratio is checked after the path, so a model that exists is needed for these cases to reach
  // the ratio check at all.
  const std::string model = test_model("mean");
  for (auto [ratio, text] : rejected) {
    EXPECT_EQ(
        construction_error(model, ratio),
        Chain{std::string("RVM downsample ratio must be finite and within (0, 1], got ") + text});
  }
  // The accepted ends of the range: 1 is included, and the smallest positive subnormal shows that
  // the lower limit is zero itself and not some small threshold.
  for (float ratio : {1.0f, 0.25f, std::numeric_limits<float>::denorm_min()}) {
    EXPECT_TRUE(RvmOnnxEngine::create(model, ratio).has_value()) << ratio;
  }
}

TEST(RvmOnnxEngineCreate, UnloadableModelCarriesTheRuntimeError) {
  const std::string garbage = std::string(ALPHACUT_FIXTURE_DIR) + "/engine_not_a_model.onnx";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the engine opens it.
  std::ofstream(garbage) << "this is not a protobuf model";
  // The directory is the second path because it exists and so passes the path check, yet cannot be
  // read as a model. Both paths must fail at the loading step.
  for (const std::string& path : {garbage, std::string(ALPHACUT_FIXTURE_DIR)}) {
    const Chain chain = construction_error(path);
    // This has to stop the test, since chain[1] is read below.
    ASSERT_EQ(chain.size(), 2u) << path;
    EXPECT_EQ(chain[0], "failed to load RVM model: " + path);
    // The inner message is the runtime's own wording, so only its presence is required.
    EXPECT_FALSE(chain[1].empty());
  }
}

// Inputs are checked before outputs, tensors before element types, the ratio's type before src's.
TEST(RvmOnnxEngineCreate, ContractViolationsInCheckingOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"no_src", "RVM model did not define input src"},
      {"no_r3i", "RVM model did not define input r3i"},  // also lacks r2o
      {"no_downsample_ratio", "RVM model did not define input downsample_ratio"},
      {"sequence_r2i", "RVM input r2i was not a tensor"},
      {"no_pha", "RVM model did not define output pha"},
      {"no_r2o", "RVM model did not define output r2o"},
      {"sequence_r4o", "RVM output r4o was not a tensor"},
      {"f16_ratio_u8_src", "RVM downsample_ratio input must be f32"},
      {"u8_src", "RVM src input must be f16 or f32, got u8"},
      {"f64_src", "RVM src input must be f16 or f32, got f64"},
      {"bf16_src", "RVM src input must be f16 or f32, got bf16"},
  };
  // The whole chain is compared, so a second link, such as a cause added under the contract
  // message, would fail the case too.
  for (auto [kind, message] : cases) {
    EXPECT_EQ(construction_error(test_model(kind)), Chain{message}) << kind;
  }
}

// The runtime's own log lines (unused inputs, failed provider registration, run errors) must not
// reach the console: the protocol on standard error belongs to the program.
TEST(RvmOnnxEngineCreate, RuntimePrintsNothing) {
  // Both paths are fetched before capturing starts, so anything test_model prints is not counted
  // against the engine.
  const std::string unused_inputs = test_model("f16_src_f32_state");
  const std::string mean = test_model("mean");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  {
    // This model passes construction but fails when run, which covers the runtime's error logging.
    // Both engines are destroyed at the end of this block, before the captured text is read, so
    // output during teardown counts as well.
    auto failing = RvmOnnxEngine::create(unused_inputs, 0.25f);
    const bool failed_run =
        failing && !(*failing)->process_frame(solid_frame(4, 4, {})).has_value();
    auto working = RvmOnnxEngine::create(mean, 0.25f);
    const bool ran = working && (*working)->process_frame(solid_frame(4, 4, {})).has_value();
    // Silence proves something only if both paths were really taken: one run that failed and one
    // that succeeded.
    EXPECT_TRUE(failed_run && ran);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(RvmOnnxEngineCreate, PrecisionFollowsSrc) {
  EXPECT_EQ(engine_for("mean")->precision(), RvmPrecision::F32);
  EXPECT_EQ(engine_for("mean_f16")->precision(), RvmPrecision::F16);
}

// f16 src decides f16 initial state even where the model declares f32 state: the run then fails
// in the runtime, and keeps failing the same way.
TEST(RvmOnnxEngineFrame, F16StateAgainstF32DeclarationFailsInTheRuntime) {
  auto engine = engine_for("f16_src_f32_state");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->precision(), RvmPrecision::F16);
  for (int i = 0; i < 2; ++i) {
    const Chain chain = frame_error(*engine, solid_frame(4, 4, {1, 2, 3, 4}));
    // A run error is handed on as a single link, unlike a load error, which gets an outer message
    // of the engine's own. Its text belongs to the runtime, so the next check only rules out the
    // success marker.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0], "(processed)");
  }
}

TEST(RvmOnnxEngineFrame, AlphaOutputErrors) {
  struct Case {
    const char* kind;
    uint32_t width, height;
    Chain chain;
  };
  // Extraction and rank failures carry the runtime's cause as a second link, while the engine's
  // own shape and value checks give one link. Where the frame size reaches the alpha shape it can
  // be read in the message: 640x480 gives [1, 2, 480, 640].
  const Case cases[] = {
      {"alpha_f16",
       8,
       6,
       {"failed to extract RVM fp32 alpha output", "Cannot extract Tensor<f32> from Tensor<f16>"}},
      {"alpha_f32_in_f16",
       8,
       6,
       {"failed to extract RVM fp16 alpha output", "Cannot extract Tensor<f16> from Tensor<f32>"}},
      {"alpha_3d",
       8,
       6,
       {"RVM alpha output was not a 4D tensor",
        "ShapeError/IncompatibleShape: incompatible shapes"}},
      {"alpha_zero_height", 640, 4, {"RVM alpha output had invalid shape [1, 1, 0, 640]"}},
      {"alpha_two_channels", 640, 480, {"RVM alpha output had invalid shape [1, 2, 480, 640]"}},
      {"alpha_nan", 8, 6, {"RVM alpha output contained a non-finite value"}},
  };
  for (const Case& c : cases) {
    auto engine = engine_for(c.kind);
    ASSERT_TRUE(engine) << c.kind;
    EXPECT_EQ(frame_error(*engine, noise_frame(c.width, c.height)), c.chain) << c.kind;
  }
}

// What the mean models compute, in the engine's precision, as a plane at frame size.
std::vector<float> mean_alpha(const VideoFrame& frame, bool f16) {
  // In half precision each channel is rounded to a half right after the division by 255, before
  // any arithmetic. Leaving that out would shift some means and break the exact comparison.
  const auto channel = [f16](uint8_t byte) {
    const float q = static_cast<float>(byte) / 255.0f;
    return f16 ? half_to_float(float_to_half(q)) : q;
  };
  std::vector<float> alpha;
  for (uint32_t y = 0; y < frame.height(); ++y) {
    for (uint32_t x = 0; x < frame.width(); ++x) {
      // Rows are stepped by bytes_per_row because they may be padded beyond width * 4. Widening to
      // size_t before multiplying keeps the offset out of 32-bit arithmetic.
      const auto p = frame.data().subspan(size_t{y} * frame.bytes_per_row() + size_t{x} * 4, 4);
      // Bytes are stored B, G, R, so this adds red and green first, then blue. Float addition is
      // not associative, so another order could differ in the last bit.
      const float mean = ((channel(p[2]) + channel(p[1])) + channel(p[0])) / 3.0f;
      // The sum and division stay in f32 even for half models; only the finished mean is rounded
      // to a half.
      alpha.push_back(f16 ? half_to_float(float_to_half(mean)) : mean);
    }
  }
  return alpha;
}

// Every other row and column from 0, as the half-size models subsample.
std::vector<float> subsample(const std::vector<float>& plane, uint32_t width, uint32_t height) {
  std::vector<float> out;
  // Starting at 0 rounds odd lengths up: a height of 9 keeps rows 0, 2, 4, 6 and 8, five in all,
  // which is the (height + 1) / 2 used by the mask test.
  for (uint32_t y = 0; y < height; y += 2) {
    for (uint32_t x = 0; x < width; x += 2) out.push_back(plane[size_t{y} * width + x]);
  }
  return out;
}

struct MaskCase {
  const char* kind;
  uint32_t width, height;
};

class RvmOnnxEngineMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(RvmOnnxEngineMask, MatchesTheModelsFunctionExactly) {
  const auto [kind, width, height] = GetParam();
  const std::string name = kind;
  // The reference calculation is chosen from the model's name alone: the suffix sets the precision
  // and the prefix the plane size. A new kind added to the suite must follow this naming or it is
  // compared with the wrong function.
  const bool f16 = name.ends_with("_f16");
  const bool half = name.starts_with("mean_half");
  auto engine = engine_for(name);
  ASSERT_TRUE(engine);
  const VideoFrame frame = noise_frame(width, height, 5, 8);
  auto mask = engine->process_frame(frame);
  ASSERT_TRUE(mask.has_value()) << mask.error().joined();
  EXPECT_EQ(mask->timestamp(), frame.timestamp());
  // The mask is tightly packed, one byte per pixel, whatever the row length of the input frame.
  EXPECT_EQ(mask->bytes_per_row(), width);
  std::vector<float> alpha = mean_alpha(frame, f16);
  uint64_t h = height, w = width;
  if (half) {
    alpha = subsample(alpha, width, height);
    h = (height + 1) / 2;
    w = (width + 1) / 2;
  }
  // The plane's own size goes in as h, w and the frame's as width, height. They differ only for
  // the half-size models, whose plane has to be brought up to the frame size.
  EXPECT_EQ(levels_of(*mask), reference_mask(alpha, h, w, width, height));
}

INSTANTIATE_TEST_SUITE_P(
    Models, RvmOnnxEngineMask,
    ::testing::Values(MaskCase{"mean", 97, 61}, MaskCase{"mean", 1, 1}, MaskCase{"mean", 1, 5},
                      MaskCase{"mean_half", 1280, 720}, MaskCase{"mean_half", 1, 9},
                      MaskCase{"mean_f16", 33, 17}, MaskCase{"mean_half_f16", 1280, 720}),
    [](const auto& info) {
      const MaskCase& c = info.param;
      // Names must be unique within the suite, and "mean" alone appears three times, so the size
      // is part of the name, as in mean_97x61.
      return std::string(c.kind) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
    });

TEST(RvmOnnxEngineFrame, QuantisationWorkedValues) {
  auto engine = engine_for("alpha_constant");
  ASSERT_TRUE(engine);
  // The frame is seven pixels wide and one high so that each expected level is one column of a
  // single row.
  const auto mask = engine->process_frame(solid_frame(7, 1, {9, 9, 9, 9}));
  ASSERT_TRUE(mask.has_value()) << mask.error().joined();
  EXPECT_EQ(levels_of(*mask), (std::vector<uint8_t>{128, 0, 1, 255, 0, 0, 255}));
}

TEST(RvmOnnxEngineFrame, InputAlphaChannelHasNoInfluence) {
  auto engine = engine_for("mean");
  ASSERT_TRUE(engine);
  // One engine serves both frames, so equal masks can be expected only because this model's alpha
  // depends on the current frame and not on earlier ones.
  const auto opaque = engine->process_frame(solid_frame(5, 3, {10, 100, 200, 255})).value();
  const auto clear = engine->process_frame(solid_frame(5, 3, {10, 100, 200, 0})).value();
  EXPECT_EQ(levels_of(opaque), levels_of(clear));
}

// The counter models raise r1 by one per successful frame and show r1 / 8 as alpha; a black red
// channel makes the alpha NaN, so that frame fails and must leave the state where it was.
TEST(RvmOnnxEngineFrame, StateIsCarriedAndSurvivesAFailedFrame) {
  for (const char* kind : {"counter", "counter_f16"}) {
    auto engine = engine_for(kind);
    ASSERT_TRUE(engine) << kind;
    // A failed frame gives -1, which lies outside 0 to 255 and so cannot match an expected level.
    // Red is 255 here, which keeps the alpha finite.
    const auto level_of_next = [&](uint32_t width, uint32_t height) -> int {
      auto mask = engine->process_frame(solid_frame(width, height, {0, 0, 255, 255}));
      if (!mask) return -1;
      return mask_level(*mask, width - 1, height - 1);
    };
    // The state starts at zero, and the levels are round(r1 / 8 * 255): 0, then 31.875 to 32, then
    // 63.75 to 64.
    EXPECT_EQ(level_of_next(4, 4), 0) << kind;
    EXPECT_EQ(level_of_next(4, 4), 32) << kind;  // the same frame again, a different mask
    EXPECT_EQ(level_of_next(9, 2), 64) << kind;  // a new frame size keeps the state
    EXPECT_EQ(frame_error(*engine, solid_frame(4, 4, {0, 0, 0, 255})),
              Chain{"RVM alpha output contained a non-finite value"})
        << kind;
    // Three frames have succeeded by now, so r1 is 3 and 95.625 rounds to 96. Had the failed frame
    // advanced the state this would be 128, and a reset would give 0.
    EXPECT_EQ(level_of_next(4, 4), 96) << kind;
    EXPECT_EQ(level_of_next(4, 4), 128) << kind;
  }
}

// A cutout run's engine hands on the model's own planes: fgr = 1 - src in both precisions (the
// half values hold bit patterns), alpha the channel mean, copied out of the runtime's memory so
// the frame outlives the next run; the state advances as in the mask path.
TEST(RvmOnnxEngineCutout, HandsOnTheModelsOwnPlanes) {
  for (const char* kind : {"mean_fgr", "mean_fgr_f16"}) {
    auto created = RvmOnnxEngine::create(test_model(kind), 0.25f, true);
    ASSERT_TRUE(created) << created.error().joined();
    RvmOnnxEngine& engine = **created;
    // B, G, R = 0, 64, 255 (so fgr = 1, 1 - 64/255, 0 and alpha = (1 + 64/255) / 3).
    const auto first = engine.process_cutout(solid_frame(3, 2, {0, 64, 255, 255}));
    ASSERT_TRUE(first) << first.error().joined();
    // The white frame runs before anything in first is read. Its fgr is 0 throughout, so planes
    // still pointing at reused runtime memory could show 0 where the blue check below expects 1.
    const auto second = engine.process_cutout(solid_frame(3, 2, {255, 255, 255, 255}));
    ASSERT_TRUE(second);
    EXPECT_EQ(first->width, 3u);
    EXPECT_EQ(first->height, 2u);
    EXPECT_EQ(first->timestamp, testing::test_timestamp());
    EXPECT_EQ(first->foreground.channels, 3u);
    EXPECT_EQ(first->foreground.height, 2u);
    EXPECT_EQ(first->foreground.width, 3u);
    EXPECT_EQ(first->alpha.channels, 1u);
    const bool f16 = first->foreground.element == PlaneElement::F16;
    EXPECT_EQ(f16, std::string(kind).ends_with("f16"));
    // The plane data is an untyped pointer and i counts elements, not bytes, so the cast has to
    // follow the plane's element type.
    const auto value = [f16](const ModelPlanes& planes, size_t i) {
      return f16 ? half_to_float(static_cast<const uint16_t*>(planes.data)[i])
                 : static_cast<const float*>(planes.data)[i];
    };
    // Halves just below 1 are 2^-11, about 0.0005, apart, so the half tolerance has to be far
    // wider than the f32 one.
    const float tolerance = f16 ? 1e-3f : 1e-6f;
    // The planes are stored one after another, 3 * 2 = 6 values each, in R, G, B order although
    // the frame is B, G, R. Red therefore starts at 0, green at 6 and blue at 12.
    EXPECT_NEAR(value(first->foreground, 0), 0.0f, tolerance) << kind;     // red
    EXPECT_NEAR(value(first->foreground, 6), 1 - 64 / 255.0f, tolerance);  // green
    EXPECT_NEAR(value(first->foreground, 12), 1.0f, tolerance);            // blue
    // Index 5 is the last of the six alpha values; (1 + 64/255) / 3 is about 0.417.
    EXPECT_NEAR(value(first->alpha, 5), (1 + 64 / 255.0f) / 3, tolerance) << kind;
    EXPECT_NEAR(value(second->foreground, 0), 0.0f, tolerance) << kind;
    EXPECT_NEAR(value(second->alpha, 0), 1.0f, tolerance) << kind;
  }
}

TEST(RvmOnnxEngineCutout, ForegroundIsCheckedOnlyForACutout) {
  const std::pair<const char*, const char*> cases[] = {
      {"mean", "RVM model did not define output fgr"},
      {"fgr_f16", "RVM fgr output must be f32 like the src input, got f16"},
      {"fgr_one_channel", "RVM fgr output must have shape [1, 3, h, w], declared [1, 1, ?, ?]"},
  };
  for (auto [kind, message] : cases) {
    auto cutout = RvmOnnxEngine::create(test_model(kind), 0.25f, true);
    ASSERT_FALSE(cutout) << kind;
    EXPECT_EQ(cutout.error().chain(), Chain{message}) << kind;
    // The third argument is left at its default here, and the same model is accepted: a fgr output
    // that is missing or malformed does not matter to an engine that only makes masks.
    auto mask = RvmOnnxEngine::create(test_model(kind), 0.25f);
    EXPECT_TRUE(mask) << kind;
    if (mask) {
      // An engine created without the foreground answers a cutout request with an error instead of
      // planes.
      EXPECT_FALSE((*mask)->process_cutout(solid_frame(2, 2, {1, 2, 3, 255})));
    }
  }
}

// The ratio model shows the fed ratio as its alpha, so the mask level is round(ratio * 255).
TEST(RvmOnnxEngineFrame, FeedsTheFixedOrTheAutomaticRatio) {
  // All sizes go through one engine in the order given, which is what lets the cases show a ratio
  // being kept. A lone -1 means construction failed; a -1 among the levels means that frame
  // failed.
  const auto levels = [](std::optional<float> ratio,
                         std::vector<std::pair<uint32_t, uint32_t>> sizes) {
    std::vector<int> found;
    auto engine = RvmOnnxEngine::create(test_model("ratio"), ratio);
    if (!engine) return std::vector<int>{-1};
    for (auto [width, height] : sizes) {
      auto mask = (*engine)->process_frame(solid_frame(width, height, {0, 0, 255, 255}));
      found.push_back(mask ? mask_level(*mask, width - 1, height - 1) : -1);
    }
    return found;
  };
  // A fixed ratio applies at both sizes: 0.5 * 255 = 127.5, which rounds to 128.
  EXPECT_EQ(levels(0.5f, {{1280, 2}, {64, 48}}), (std::vector<int>{128, 128}));
  // 512 / 1280 = 0.4 gives 102; the first frame decides and a later size does not change it.
  EXPECT_EQ(levels(kAutomaticDownsampleRatio, {{1280, 2}, {64, 48}}), (std::vector<int>{102, 102}));
  // The longer side counts even when it is the height: 512 / 1024 = 0.5, again 128.
  EXPECT_EQ(levels(kAutomaticDownsampleRatio, {{2, 1024}}), std::vector<int>{128});
  // For a small first frame 512 / 64 = 8 is limited to 1, giving 255. The larger second frame
  // keeps that 1 instead of dropping to 0.4.
  EXPECT_EQ(levels(kAutomaticDownsampleRatio, {{64, 48}, {1280, 2}}), (std::vector<int>{255, 255}));
}

}  // namespace
}  // namespace alphacut
