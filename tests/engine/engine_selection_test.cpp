// Model format detection by the 8-byte magic and the engine factory built on it.
#include "engine/engine_selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/onnx/rvm_onnx_engine.h"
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
  // Paths are shown as text: bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(detect_engine_kind("missing-\xff.onnx").error().message(),
            "failed to open model for format detection: missing-\xEF\xBF\xBD.onnx");
}

// A model path that names no regular file is refused before anything is read: a named pipe
// without a writer would block the run, and a link to /dev/zero would fill memory.
TEST(DetectEngineKind, RefusesWhatIsNotARegularFileBeforeReading) {
  const auto dir = std::filesystem::path(ALPHACUT_FIXTURE_DIR) / "engine_not_regular";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "folder.onnx");
  ASSERT_EQ(::mkfifo((dir / "pipe.onnx").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.onnx");
  ::alarm(60);  // a regression would wait on the pipe for ever
  const std::pair<const char*, const char*> cases[] = {
      {"folder.onnx", "the path names a directory, not a regular file"},
      {"pipe.onnx", "the path names a named pipe, not a regular file"},
      {"zero.onnx", "the path names a character device, not a regular file"},
  };
  for (const auto& [name, cause] : cases) {
    const std::string path = (dir / name).string();
    const Chain expected = {"failed to open model for format detection: " + path, cause};
    EXPECT_EQ(detect_engine_kind(path).error().chain(), expected) << name;
    EXPECT_EQ(create_engine({path, 0.25f}).error().chain(), expected) << name;
    // The engine reads the model itself too, by the same rule.
    EXPECT_EQ(RvmOnnxEngine::create(path, 0.25f).error().chain(),
              (Chain{"failed to load RVM model: " + path, cause}))
        << name;
  }
  ::alarm(0);
  std::filesystem::remove_all(dir);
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
