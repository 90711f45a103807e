// Runs the built program as a process: exit statuses and which stream carries what.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_run.h"

namespace {

namespace fs = std::filesystem;

using alphacut::testing::Outcome;

// Gives each test its own directory, named after the test, and runs the built program on bare file
// names such as in.mp4 that resolve there. SetUp() prepares the directory, then run() starts the
// process and hands back its exit code and the text of both streams for the checks.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(ALPHACUT_FIXTURE_DIR) / "driver_process" / info->name();
    // Succeeds when the directory is already there, so files left by an earlier run stay in it.
    fs::create_directories(dir_);
    // Append mode creates in.mp4 when it is missing and never truncates it. An empty file is
    // enough here: it gets a run past the check that the input exists.
    std::ofstream(dir_ / "in.mp4", std::ios::app).close();
  }

  Outcome run(std::vector<std::string> args) const {
    // The program's path has to come first, before the arguments under test. The vector is taken
    // by value, so the caller's copy is untouched.
    args.insert(args.begin(), std::string(ALPHACUT_BINARY_DIR) + "/src/alphacut");
    return alphacut::testing::run_process(args, dir_, dir_);
  }

  fs::path dir_;
};

// Status 2 marks a command line that cannot be parsed. Only the first line, the usage line and the
// closing hint are pinned, not the list of missing arguments between them.
TEST_F(ProcessTest, NoArgumentsIsAUsageError) {
  const Outcome o = run({});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("error: the following required arguments were not provided:\n"))
      << o.err;
  EXPECT_NE(o.err.find("\nUsage: alphacut [OPTIONS] --model-path <MODEL_PATH> <INPUT> <OUTPUT>\n"),
            std::string::npos);
  EXPECT_TRUE(o.err.ends_with("\nFor more information, try '--help'.\n"));
}

TEST_F(ProcessTest, HelpGoesToStdout) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome o = run({flag});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_TRUE(
        o.out.starts_with("Run Robust Video Matting over a video and write a mask video\n"));
    EXPECT_EQ(o.err, "");
  }
}

// Separates values the parser refuses (status 2, "error:") from values it takes but the run then
// fails on (status 1, "Error:"). For "+720", ".5", "5e-1", "nan" and "1e40" only the prefix is
// pinned, as the point is that they parse. 4294967296 is one past the largest 32-bit value.
TEST_F(ProcessTest, NumericValues) {
  struct Case {
    std::vector<std::string> option;
    int exit_code;
    std::string err_start;
  };
  const std::string ratio = "invalid value '0,5' for '--downsample-ratio <DOWNSAMPLE_RATIO>': ";
  const Case cases[] = {
      {{"--max-dimension", "0"},
       1,
       "Error: --max-dimension must be greater than zero when provided\n"},
      {{"--max-dimension", "+720"}, 1, "Error: "},
      {{"--max-dimension=-1"},
       2,
       "error: invalid value '-1' for '--max-dimension <MAX_DIMENSION>': -1 is not in "
       "0..=4294967295\n"},
      {{"--max-dimension", "4294967296"},
       2,
       "error: invalid value '4294967296' for '--max-dimension <MAX_DIMENSION>': 4294967296 is "
       "not in 0..=4294967295\n"},
      {{"--downsample-ratio", ".5"}, 1, "Error: "},
      {{"--downsample-ratio", "5e-1"}, 1, "Error: "},
      {{"--downsample-ratio", "nan"}, 1, "Error: "},
      {{"--downsample-ratio", "1e40"}, 1, "Error: "},
      {{"--downsample-ratio", "0,5"}, 2, "error: " + ratio + "invalid float literal\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"in.mp4", "out.mp4", "--model-path", "model.onnx"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    const Outcome o = run(args);
    // The last element is the value itself, or the whole "--max-dimension=-1" when joined, so a
    // failure names its case.
    EXPECT_EQ(o.exit_code, c.exit_code) << c.option.back();
    EXPECT_EQ(o.out, "") << c.option.back();
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << c.option.back() << ": " << o.err;
  }
}

TEST_F(ProcessTest, FailedRunWritesOnlyTheReport) {
  const Outcome o = run({"missing.mp4", "out.mp4", "--model-path", "model.onnx"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: input file does not exist: missing.mp4\n");
  // The input is checked before any output is created, so a failed run leaves no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "out.mp4"));
}

// --no-overwrite leaves a taken output as it was and says so, with status 1, before the model is
// opened (the model here does not exist). There is no version flag.
TEST_F(ProcessTest, NoOverwriteAndTheVersionFlag) {
  {
    // The inner scope closes the stream, so the text is on disk before the program starts. Opening
    // truncates, so a leftover file does not matter.
    std::ofstream earlier(dir_ / "out.mp4");
    earlier << "earlier";
  }
  // "-nq" checks that the short flag also works when bundled with another one.
  for (const char* flag : {"-n", "--no-overwrite", "-nq"}) {
    const Outcome o = run({"in.mp4", "out.mp4", "--model-path", "missing.onnx", flag});
    EXPECT_EQ(o.exit_code, 1) << flag;
    EXPECT_EQ(o.out, "") << flag;
    EXPECT_EQ(o.err, "Error: output file already exists and --no-overwrite was given: out.mp4\n")
        << flag;
  }
  std::ifstream kept(dir_ / "out.mp4");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "earlier");
  for (const char* flag : {"--version", "-V"}) {
    const Outcome o = run({flag});
    EXPECT_EQ(o.exit_code, 2) << flag;
    EXPECT_EQ(o.out, "") << flag;
    EXPECT_TRUE(o.err.starts_with("error: unexpected argument '" + std::string(flag) + "' found\n"))
        << o.err;
  }
}

}  // namespace
