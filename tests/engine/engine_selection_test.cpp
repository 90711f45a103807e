// Model format detection by the 8-byte magic and the engine factory built on it.
#include "engine/engine_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine_test_support.h"

namespace alphacut {
namespace {

using Chain = std::vector<std::string>;

std::string write_model_file(const std::string& name, const std::string& bytes) {
  const auto dir = std::filesystem::path(ALPHACUT_FIXTURE_DIR) / "engine_selection";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(DetectEngineKind, MagicAtOffsetZeroOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    EngineKind kind;
  };
  const Case cases[] = {
      {"exact.onnx", "RVMMETAL", EngineKind::Metal},  // the name's extension is irrelevant
      {"longer.bin", std::string("RVMMETAL\0\x01rest", 14), EngineKind::Metal},
      {"lower.rvmmetal", "rvmmetal", EngineKind::Onnx},
      {"offset.rvmmetal", "xRVMMETAL", EngineKind::Onnx},
      {"seven.rvmmetal", "RVMMETA", EngineKind::Onnx},
      {"one.rvmmetal", "R", EngineKind::Onnx},
      {"empty.rvmmetal", "", EngineKind::Onnx},
      {"almost.rvmmetal", "RVMMETAl", EngineKind::Onnx},
  };
  for (const Case& c : cases) {
    const auto kind = detect_engine_kind(write_model_file(c.name, c.bytes));
    ASSERT_TRUE(kind.has_value()) << c.name;
    EXPECT_EQ(*kind, c.kind) << c.name;
  }
}

TEST(DetectEngineKind, OpenAndReadFailuresCarryTheSystemError) {
  EXPECT_EQ(detect_engine_kind("no-such-model.onnx").error().chain(),
            (Chain{"failed to open model for format detection: no-such-model.onnx",
                   "No such file or directory (os error 2)"}));
  const std::string dir = std::string(ALPHACUT_FIXTURE_DIR);
  EXPECT_EQ(detect_engine_kind(dir).error().chain(),
            (Chain{"failed to read model header: " + dir, "Is a directory (os error 21)"}));
  // Paths are shown as text: bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(detect_engine_kind("missing-\xff.onnx").error().message(),
            "failed to open model for format detection: missing-\xEF\xBF\xBD.onnx");
}

TEST(CreateEngine, RefusesMetalModels) {
  const auto engine = create_engine({write_model_file("refused.onnx", "RVMMETAL..."), 0.25f});
  EXPECT_EQ(engine.error().chain(),
            Chain{"the .rvmmetal engine is only available on macOS with --features engine-metal"});
}

TEST(CreateEngine, PassesErrorsOnUnchanged) {
  EXPECT_EQ(create_engine({"no-such-model.onnx", 0.25f}).error().chain(),
            (Chain{"failed to open model for format detection: no-such-model.onnx",
                   "No such file or directory (os error 2)"}));
  EXPECT_EQ(create_engine({testing::test_model("mean"), 0.0f}).error().chain(),
            Chain{"RVM downsample ratio must be finite and within (0, 1], got 0"});
  // Short files are ONNX by detection and then fail as models.
  const std::string tiny = write_model_file("tiny.onnx", "RVM");
  EXPECT_EQ(create_engine({tiny, 0.25f}).error().message(), "failed to load RVM model: " + tiny);
}

TEST(CreateEngine, BuildsTheOnnxEngine) {
  auto engine = create_engine({testing::test_model("demo"), 0.25f});
  ASSERT_TRUE(engine.has_value()) << engine.error().joined();
  const auto mask = (*engine)->process_frame(testing::noise_frame(64, 36));
  ASSERT_TRUE(mask.has_value()) << mask.error().joined();
  EXPECT_EQ(mask->width(), 64u);
  EXPECT_EQ(mask->height(), 36u);
}

}  // namespace
}  // namespace alphacut
