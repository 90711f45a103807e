// "--check" as a script uses it before it hands a long run to a cluster: what the run would refuse
// before its first frame is refused with the run's own report and status, and a command line that
// would run gets one line; either way nothing is written.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

class CheckTest : public RunTest {
 protected:
  // Every path under the run's directory, with each file's bytes.
  std::set<std::pair<std::string, std::string>> contents() const {
    std::set<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      found.emplace(entry.path().string(),
                    entry.is_regular_file() ? read_file(entry.path()) : std::string("(dir)"));
    }
    return found;
  }

  // The program with `args` and "--check"; fails the test when it leaves anything behind.
  Outcome check(const std::vector<std::string>& args) const {
    const auto before = contents();
    std::vector<std::string> checked = args;
    checked.emplace_back("--check");
    const Outcome o = run(checked);
    EXPECT_EQ(contents(), before) << "the check wrote or removed a file";
    EXPECT_EQ(o.out, "");
    return o;
  }
};

// The report a run writes after its INFO lines, which the check leaves out.
std::string without_info_lines(const std::string& err) {
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("INFO: ")) kept += line + "\n";
  }
  return kept;
}

TEST_F(CheckTest, RefusesWhatTheRunRefusesWithTheSameReport) {
  std::ofstream(dir_ / "broken.onnx") << "not a model";
  const std::string input = clip("rate_25.mp4").string();  // 12 frames at 25 per second
  const std::string mean = model("mean.onnx").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"option typo", {input, "out.mp4", "--model-path", mean, "--downsample-ration", "0.5"}, 2},
      {"missing input", {"missing.mp4", "out.mp4", "--model-path", mean}, 1},
      {"model that does not load", {input, "out.mp4", "--model-path", "broken.onnx"}, 1},
      {"missing model", {input, "out.mp4", "--model-path", "missing.onnx"}, 1},
      {"ratio the model refuses",
       {input, "out.mp4", "--model-path", mean, "--downsample-ratio", "2"},
       1},
      {"cutout without the model's colour",
       {input, "out.mov", "--model-path", mean, "--output-kind", "cutout"},
       1},
      {"start past the end", {input, "out.mp4", "--model-path", mean, "--start", "0.48"}, 1},
      {"more pieces than frames", {input, "out.mp4", "--model-path", mean, "--segment", "1/13"}, 1},
  };
  for (const auto& c : cases) {
    const Outcome checked = check(c.args);
    EXPECT_EQ(checked.exit_code, c.status) << c.name << ": " << checked.err;
    const Outcome ran = run(c.args);
    EXPECT_EQ(ran.exit_code, c.status) << c.name << ": " << ran.err;
    EXPECT_EQ(checked.err, without_info_lines(ran.err)) << c.name;
    EXPECT_TRUE(checked.err.starts_with(c.status == 2 ? "error: " : "Error: ")) << c.name;
  }
}

// A command line that would run: one line, no PROGRESS or DONE, and the output path as it was.
TEST_F(CheckTest, PassesWhatWouldRunAndLeavesTheOutputAlone) {
  std::ofstream(dir_ / "out.mp4") << "an earlier output";
  std::ofstream(dir_ / "out.mov") << "an earlier cutout";
  const std::string input = clip("audio_pcm.mov").string();  // 10 frames and sound
  const std::string mean = model("mean.onnx").string();
  const std::string fgr = model("mean_fgr.onnx").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"mask", {input, "out.mp4", "--model-path", mean}},
      {"new file", {input, "new.mp4", "--model-path", mean, "--downsample-ratio", "auto"}},
      {"cutout", {input, "out.mov", "--model-path", fgr, "--output-kind", "cutout"}},
      {"composite", {input, "out.mp4", "--model-path", fgr, "--output-kind", "composite"}},
      {"piece of a part",
       {input, "out.mp4", "--model-path", mean, "--start", "0.1", "--segment", "3/3"}},
  };
  for (const auto& c : cases) {
    const Outcome o = check(c.args);
    EXPECT_EQ(o.exit_code, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.err, "INFO: Check passed for input \"" + input + "\" with model \"" + c.args[3] +
                         "\"; nothing was written\n")
        << c.name;
  }
}

}  // namespace
}  // namespace alphacut::e2e
