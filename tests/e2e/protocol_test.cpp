// What a whole run leaves behind: standard error as the line protocol or an error report, the exit
// status, and the output file (replaced only by a run that finished, or refused when it names the
// input).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

std::string info_lines(const std::string& kind, const std::string& model_path,
                       const std::string& input, const std::string& output) {
  std::string text = "INFO: Version " ALPHACUT_VERSION " Arch x86_64\n";
  text += "INFO: Using " + kind + " engine from model \"" + model_path + "\"\n";
  text += "INFO: Generating segmentation mask for file \"" + input + "\"\n";
  text += "INFO: Writing output file \"" + output + "\"\n";
  return text;
}

// The lines of `err` between `head` and `tail`, which must open and close it.
std::vector<std::string> lines_between(const std::string& err, const std::string& head,
                                       const std::string& tail) {
  EXPECT_TRUE(err.starts_with(head)) << err;
  EXPECT_TRUE(err.ends_with(tail)) << err;
  if (!err.starts_with(head) || !err.ends_with(tail) || err.size() < head.size() + tail.size()) {
    return {};
  }
  std::vector<std::string> lines;
  size_t start = head.size();
  const size_t stop = err.size() - tail.size();
  for (size_t end; (end = err.find('\n', start)) < stop; start = end + 1) {
    lines.push_back(err.substr(start, end - start));
  }
  EXPECT_EQ(start, stop) << "a line without its line feed";
  return lines;
}

// Lines from the loop: optional, rate-limited, never past the total or the frame count.
void expect_loop_progress(const std::vector<std::string>& lines, const std::string& total,
                          int frames) {
  int previous = 0;
  for (const std::string& line : lines) {
    char shown[32] = {}, shown_total[32] = {};
    int count = 0, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "PROGRESS: %31[0-9.]/%31s %d%n", shown, shown_total, &count,
                          &used),
              3)
        << line;
    EXPECT_EQ(static_cast<size_t>(used), line.size()) << line;
    EXPECT_EQ(shown_total, total) << line;
    EXPECT_EQ(std::string(shown).find('.') + 3, std::string(shown).size()) << line;
    EXPECT_LE(std::stod(shown), std::stod(total)) << line;
    EXPECT_TRUE(count > previous && count <= frames) << line;
    previous = count;
  }
}

using ProtocolTest = RunTest;

TEST_F(ProtocolTest, SuccessfulRunWritesExactlyTheProtocol) {
  fs::create_directories(dir_ / "in dir");
  fs::copy_file(clip("rate_25.mp4"), dir_ / "in dir" / "clip é.mp4");
  // Paths are shown as typed: not resolved, not normalised.
  const std::string input = "in dir/./clip é.mp4", output = "mask ü.mp4";
  const std::string model_path = model("mean.onnx").string();

  const Outcome o = run({input, output, "--model-path", model_path});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "");
  const std::string head =
      info_lines("ONNX", model_path, input, output) + "PROGRESS: 0.00/0.48 0\n";
  const std::string tail = "PROGRESS: 0.48/0.48 12\nDONE\n";
  expect_loop_progress(lines_between(o.err, head, tail), "0.48", 12);
}

// The model runtime's release records usage data in a cache under the user's home and uploads it
// unless told not to before it starts. A run leaves nothing under the home directory.
TEST_F(ProtocolTest, ModelRuntimeRecordsNothingUnderHome) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  const Outcome o =
      run_process({"/usr/bin/env", "-u", "ORT_DISABLE_TELEMETRY", "-u", "XDG_CACHE_HOME",
                   "HOME=" + home.string(), program().string(), clip("rate_25.mp4").string(),
                   "mask.mp4", "--model-path", model("mean.onnx").string()},
                  dir_, scratch_);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  std::string left;
  for (const auto& entry : fs::recursive_directory_iterator(home))
    left += entry.path().string() + "\n";
  EXPECT_EQ(left, "");
}

TEST_F(ProtocolTest, ExistingOutputIsReplaced) {
  std::ofstream(dir_ / "mask.mp4") << "an older file, not a video\n";
  const Outcome o =
      run({clip("rate_25.mp4").string(), "mask.mp4", "--model-path", model("mean.onnx").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto times = frame_times(dir_ / "mask.mp4", scratch_);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->pts.size(), 12u);
}

struct EarlyFailure {
  const char* name;
  const char* clip;
  const char* model;
  std::vector<std::string> options;
  const char* kind;
  std::string report;  // after the INFO lines; {model} stands for the model path
};

void PrintTo(const EarlyFailure& c, std::ostream* os) {
  *os << c.name;
}

class EarlyFailureTest : public RunTest, public ::testing::WithParamInterface<EarlyFailure> {};

// Failing at engine creation, with no frame to write or at the first frame: the encoder was
// created, yet an older output stays as it was, and no temporary file is left beside it.
TEST_P(EarlyFailureTest, KeepsTheEarlierOutput) {
  const EarlyFailure& c = GetParam();
  std::ofstream(dir_ / "mask.mp4") << "an older file\n";
  const std::string model_path = model(c.model).string();
  std::vector<std::string> args = {clip(c.clip).string(), "mask.mp4", "--model-path", model_path};
  args.insert(args.end(), c.options.begin(), c.options.end());

  const Outcome o = run(args);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  std::string report = c.report;
  if (const size_t at = report.find("{model}"); at != std::string::npos) {
    report.replace(at, 7, model_path);
  }
  EXPECT_EQ(o.err, info_lines(c.kind, model_path, clip(c.clip).string(), "mask.mp4") + report);
  EXPECT_EQ(read_file(dir_ / "mask.mp4"), "an older file\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"mask.mp4"});
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EarlyFailureTest,
    ::testing::Values(
        EarlyFailure{"ratio_above_one",
                     "rate_25.mp4",
                     "mean.onnx",
                     {"--downsample-ratio", "2"},
                     "ONNX",
                     "Error: failed to initialize segmentation engine for {model}\n\n"
                     "Caused by:\n"
                     "    RVM downsample ratio must be finite and within (0, 1], got 2\n"},
        EarlyFailure{"empty_part",
                     "rate_25.mp4",
                     "mean.onnx",
                     {"--start", "0.201", "--duration", "0.01"},
                     "ONNX",
                     "Error: no frame of the input falls between 0.201 and 0.211 seconds\n"},
        EarlyFailure{"metal_model",
                     "rate_25.mp4",
                     "metal.rvmmetal",
                     {},
                     "Metal",
                     "Error: failed to initialize segmentation engine for {model}\n\n"
                     "Caused by:\n"
                     "    the .rvmmetal engine is only available on macOS with --features "
                     "engine-metal\n"},
        EarlyFailure{"odd_frame_size",
                     "odd_size.mp4",
                     "mean.onnx",
                     {},
                     "ONNX",
                     "PROGRESS: 0.00/0.12 0\n"
                     "Error: Media Foundation H.264 encoding requires even dimensions, got "
                     "65x49\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames 1 to 4 are white, 5 to 8 black; the counter model's alpha is NaN where the red channel
// is 0, so the run fails at frame 5 after four frames went to the encoder.
TEST_F(ProtocolTest, FailureAfterTheFirstFrameKeepsTheEarlierOutput) {
  std::ofstream(dir_ / "mask.mp4") << "an older file\n";
  const std::string input = clip("white_then_black.mp4").string();
  const std::string model_path = model("counter.onnx").string();
  const Outcome o = run({input, "mask.mp4", "--model-path", model_path});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  const std::string head =
      info_lines("ONNX", model_path, input, "mask.mp4") + "PROGRESS: 0.00/0.32 0\n";
  const std::string tail = "Error: RVM alpha output contained a non-finite value\n";
  expect_loop_progress(lines_between(o.err, head, tail), "0.32", 4);

  EXPECT_EQ(read_file(dir_ / "mask.mp4"), "an older file\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"mask.mp4"}) << "a temporary file was left";
}

struct SameFile {
  const char* name;
  const char* input;
  const char* output;
};

void PrintTo(const SameFile& c, std::ostream* os) {
  *os << c.input << " -> " << c.output;
}

class SameFileTest : public RunTest, public ::testing::WithParamInterface<SameFile> {};

// clip.mp4 with a hard link hard.mp4, a symbolic link alias.mp4 and a directory sub.
TEST_P(SameFileTest, OutputNamingTheInputIsRefused) {
  const SameFile& c = GetParam();
  fs::copy_file(clip("rate_25.mp4"), dir_ / "clip.mp4");
  fs::create_hard_link(dir_ / "clip.mp4", dir_ / "hard.mp4");
  fs::create_symlink("clip.mp4", dir_ / "alias.mp4");
  fs::create_directories(dir_ / "sub");
  const std::string original = read_file(clip("rate_25.mp4"));

  const std::string model_path = model("mean.onnx").string();
  const Outcome o = run({c.input, c.output, "--model-path", model_path});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, info_lines("ONNX", model_path, c.input, c.output) +
                       "Error: failed to create video encoder for " + c.output +
                       "\n\nCaused by:\n    output " + c.output + " is the same file as input " +
                       c.input + "\n");
  for (const char* name : {"clip.mp4", "hard.mp4", "alias.mp4"}) {
    EXPECT_EQ(read_file(dir_ / name), original) << name;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "alias.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Spellings, SameFileTest,
                         ::testing::Values(SameFile{"dot_slash", "clip.mp4", "./clip.mp4"},
                                           SameFile{"parent_step", "clip.mp4", "sub/../clip.mp4"},
                                           SameFile{"hard_link", "clip.mp4", "hard.mp4"},
                                           SameFile{"output_symlink", "clip.mp4", "alias.mp4"},
                                           SameFile{"input_symlink", "alias.mp4", "clip.mp4"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A model file whose name ends in .mp4 is read by the run too: naming it as the output must not
// delete it before the engine loads it.
TEST_F(ProtocolTest, OutputNamingTheModelIsRefused) {
  const std::string input = clip("rate_25.mp4").string();
  fs::copy_file(model("mean.onnx"), dir_ / "model.mp4");
  const std::string original = read_file(dir_ / "model.mp4");
  const Outcome o = run({input, "./model.mp4", "--model-path", "model.mp4"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, info_lines("ONNX", "model.mp4", input, "./model.mp4") +
                       "Error: failed to create video encoder for ./model.mp4\n\nCaused by:\n"
                       "    output ./model.mp4 is the same file as input model.mp4\n");
  EXPECT_EQ(read_file(dir_ / "model.mp4"), original);
}

}  // namespace
}  // namespace alphacut::e2e
