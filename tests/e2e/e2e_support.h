// Whole-program tests: running the built program as a process over the clips and models that
// tools/fixtures/make_e2e_inputs.sh makes, and reading its output back with ffprobe and ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process_run.h"

namespace alphacut::e2e {

namespace fs = std::filesystem;

// A clip or a model made by the e2e_inputs fixture.
fs::path clip(const std::string& name);
fs::path model(const std::string& file_name);
fs::path program();

using testing::Outcome;
using testing::read_file;
using testing::run_process;

// The first video stream as ffprobe describes it, or nothing when ffprobe cannot read the file.
struct StreamInfo {
  std::string codec_name, pix_fmt, major_brand;
  int width = 0, height = 0;
  bool has_b_frames = false;
};
std::optional<StreamInfo> probe_stream(const fs::path& path, const fs::path& scratch);

// Presentation times of the decoded frames, in order, in the stream's time base num/den.
struct Timeline {
  int64_t num = 0, den = 1;
  std::vector<int64_t> pts;
};
std::optional<Timeline> frame_times(const fs::path& path, const fs::path& scratch);

// The times in 100-ns units, each rounded to the nearest unit with halves away from zero.
std::vector<int64_t> in_100ns_units(const Timeline& timeline);

// The coded luma plane of every frame, as ffmpeg decodes it (no range or matrix conversion).
std::vector<std::vector<uint8_t>> luma_planes(const fs::path& path, int width, int height,
                                              const fs::path& scratch);

// The names in `folder`, sorted: what a run left there, temporary files included.
std::vector<std::string> entries(const fs::path& folder);

// `text` with every character other than a letter or digit replaced, for a test's name.
std::string param_name(const std::string& text);

// The luma a mask level m becomes in limited-range BT.601 coding.
inline int luma_of_mask(int m) {
  return ((220 * m + 128) >> 8) + 16;
}

// Each test gets an empty directory of its own under the build tree, removed when it passes.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The program with `args`, run in the test's directory.
  Outcome run(const std::vector<std::string>& args) const;

  fs::path dir_, scratch_;
};

}  // namespace alphacut::e2e
