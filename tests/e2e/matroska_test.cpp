// Matroska and WebM inputs, read with --allow-matroska: one mask frame per input frame at the
// container's own block times, the same colour handling as an MP4's, parts of the clip, cutouts and
// composites with the sound rules of every input, and the program's own WebM cutout read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

constexpr const char* kAllow = "--allow-matroska";

// Every packet of one kind of stream, with its time and duration, as ffprobe lists them.
std::string packets_of(const fs::path& path, const std::string& streams, const fs::path& scratch) {
  const Outcome o =
      run_process({"ffprobe", "-v", "error", "-select_streams", streams, "-show_entries",
                   "packet=pts,duration", "-of", "csv=p=0", path.string()},
                  scratch, scratch);
  return o.exit_code == 0 ? o.out : "unreadable";
}

std::string first_codec(const fs::path& path, const std::string& streams, const fs::path& scratch) {
  const Outcome o =
      run_process({"ffprobe", "-v", "error", "-select_streams", streams, "-show_entries",
                   "stream=codec_name", "-of", "csv=p=0", path.string()},
                  scratch, scratch);
  return o.exit_code == 0 ? o.out.substr(0, o.out.find('\n')) : "unreadable";
}

// The times of the frames in [start, start + length) seconds, rebased to the first of them.
std::vector<int64_t> part_of(const std::vector<int64_t>& units, double start, double length) {
  std::vector<int64_t> part;
  const auto from = static_cast<int64_t>(start * 1e7);
  const auto to = static_cast<int64_t>((start + length) * 1e7);
  for (const int64_t time : units) {
    if (time >= from && time < to) part.push_back(time);
  }
  for (size_t i = part.size(); i-- > 0;) part[i] -= part.front();
  return part;
}

struct MatroskaCase {
  const char* clip;  // a fixture, or "own.webm": the program's own cutout, made first
  int width, height;
};

void PrintTo(const MatroskaCase& c, std::ostream* os) {
  *os << c.clip;
}

class MatroskaTest : public RunTest, public ::testing::WithParamInterface<MatroskaCase> {
 protected:
  fs::path input() {
    const std::string name = GetParam().clip;
    if (name != "own.webm") return clip(name);
    const Outcome o = run({clip("matroska_vp9.webm").string(), "own.webm", "--model-path",
                           model("mean_fgr.onnx").string(), "--output-kind", "cutout", kAllow});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return dir_ / "own.webm";
  }
};

TEST_P(MatroskaTest, MaskFramesAtTheBlockTimesWholeAndInPart) {
  const MatroskaCase& c = GetParam();
  const fs::path source = input();
  const auto input_times = frame_times(source, scratch_);
  ASSERT_TRUE(input_times);
  ASSERT_GE(input_times->pts.size(), 10u);
  const std::vector<int64_t> units = in_100ns_units(*input_times);

  const Outcome o =
      run({source.string(), "mask.mp4", "--model-path", model("mean.onnx").string(), kAllow});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto output = probe_stream(dir_ / "mask.mp4", scratch_);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->codec_name, "h264");
  EXPECT_EQ(output->width, c.width);
  EXPECT_EQ(output->height, c.height);
  const auto output_times = frame_times(dir_ / "mask.mp4", scratch_);
  ASSERT_TRUE(output_times);
  EXPECT_EQ(in_100ns_units(*output_times), units);

  // A part: its frames, rebased to the first of them.
  const Outcome part =
      run({source.string(), "part.mp4", "--model-path", model("mean.onnx").string(), "--start",
           "0.1", "--duration", "0.25", kAllow});
  ASSERT_EQ(part.exit_code, 0) << part.err;
  const auto part_times = frame_times(dir_ / "part.mp4", scratch_);
  ASSERT_TRUE(part_times);
  EXPECT_EQ(in_100ns_units(*part_times), part_of(units, 0.1, 0.25));
}

INSTANTIATE_TEST_SUITE_P(Inputs, MatroskaTest,
                         ::testing::Values(MatroskaCase{"matroska_h264.mkv", 64, 48},
                                           MatroskaCase{"matroska_vp9.webm", 64, 48},
                                           MatroskaCase{"matroska_irregular.mkv", 64, 48},
                                           MatroskaCase{"own.webm", 64, 48}),
                         [](const auto& info) { return param_name(info.param.clip); });

// A clip carried from MP4 into Matroska as it is gives the same mask, level for level: the range
// and matrix tags are read the same way.
class MatroskaColourTest : public RunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MatroskaColourTest, SameMaskAsTheMp4) {
  const std::string name = GetParam();
  for (const char* extension : {".mp4", ".mkv"}) {
    const Outcome o =
        run({clip("colour_" + name + extension).string(), std::string("mask") + extension + ".mp4",
             "--model-path", model("mean.onnx").string(), kAllow});
    ASSERT_EQ(o.exit_code, 0) << o.err;
  }
  const auto from_mp4 = luma_planes(dir_ / "mask.mp4.mp4", 64, 48, scratch_);
  ASSERT_FALSE(from_mp4.empty());
  EXPECT_EQ(luma_planes(dir_ / "mask.mkv.mp4", 64, 48, scratch_), from_mp4);
}

INSTANTIATE_TEST_SUITE_P(Clips, MatroskaColourTest,
                         ::testing::Values("yuvj420p_bt709", "yuv420p10le_bt2020",
                                           "yuv422p_untagged_bt601"),
                         [](const auto& info) { return param_name(info.param); });

// The sound rules of every input: a track the output's container holds is copied packet for
// packet, any other encoded again with its note, and a part keeps the part's sound.
TEST_F(RunTest, MatroskaCutoutAndCompositeKeepTheSoundRules) {
  const fs::path input = clip("matroska_h264.mkv");
  const std::string fgr = model("mean_fgr.onnx").string();
  const Outcome webm =
      run({input.string(), "cut.webm", "--model-path", fgr, "--output-kind", "cutout", kAllow});
  ASSERT_EQ(webm.exit_code, 0) << webm.err;
  EXPECT_EQ(webm.err.find("re-encoded"), std::string::npos) << webm.err;
  EXPECT_EQ(first_codec(dir_ / "cut.webm", "a", scratch_), "opus");
  EXPECT_EQ(packets_of(dir_ / "cut.webm", "a", scratch_), packets_of(input, "a", scratch_));

  const Outcome mov =
      run({input.string(), "cut.mov", "--model-path", fgr, "--output-kind", "cutout", kAllow});
  ASSERT_EQ(mov.exit_code, 0) << mov.err;
  EXPECT_NE(mov.err.find("INFO: audio track 1 (opus) re-encoded as aac"), std::string::npos)
      << mov.err;
  EXPECT_EQ(first_codec(dir_ / "cut.mov", "a", scratch_), "aac");

  const Outcome composite = run({input.string(), "comp.mp4", "--model-path", fgr, "--output-kind",
                                 "composite", "--start", "0.1", "--duration", "0.25", kAllow});
  ASSERT_EQ(composite.exit_code, 0) << composite.err;
  EXPECT_EQ(first_codec(dir_ / "comp.mp4", "a", scratch_), "opus");
  const auto video = frame_times(dir_ / "comp.mp4", scratch_);
  ASSERT_TRUE(video);
  EXPECT_EQ(in_100ns_units(*video),
            part_of(in_100ns_units(*frame_times(input, scratch_)), 0.1, 0.25));
}

}  // namespace
}  // namespace alphacut::e2e
