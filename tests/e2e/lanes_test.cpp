// Lanes (--jobs): one run, or one piece of a split run (--segment), cut into consecutive pieces
// that run at once in one process and are joined into the output. Against a run in one lane: the
// same frame count, frame times, stream headers, sound packets, piece note and console lines; the
// pictures within the warm-up's tolerance. Pieces made in lanes join as pieces made in one. A
// failing lane stops the run and leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "stream_headers.h"

namespace alphacut::e2e {
namespace {

// Every packet of every stream with its time and duration, as ffprobe lists them.
std::string packet_list(const fs::path& path, const fs::path& scratch, const char* streams) {
  const Outcome o =
      run_process({"ffprobe", "-v", "error", "-select_streams", streams, "-show_entries",
                   "packet=pts,duration", "-of", "csv=p=0", path.string()},
                  scratch, scratch);
  return o.exit_code == 0 ? o.out : "unreadable";
}

// The file's comment tag: a piece's note.
std::string comment(const fs::path& path, const fs::path& scratch) {
  const Outcome o = run_process({"ffprobe", "-v", "error", "-show_entries", "format_tags=comment",
                                 "-of", "default=nw=1:nk=1", path.string()},
                                scratch, scratch);
  return o.exit_code == 0 ? o.out : "unreadable";
}

// The console without its PROGRESS lines.
std::string without_progress(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (!line.starts_with("PROGRESS: ")) kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

// What a run in `lanes` lanes says: a run's lines with the lanes' line after the output's.
std::string with_lanes_line(const std::string& one_lane, int lanes) {
  const size_t output_line = one_lane.find("INFO: Writing output file");
  const size_t after = one_lane.find('\n', output_line) + 1;
  return one_lane.substr(0, after) + "INFO: Running " + std::to_string(lanes) + " lanes\n" +
         one_lane.substr(after);
}

struct LanesCase {
  const char* clip;
  const char* kind;       // mask, cutout or composite
  const char* extension;  // of the output
  int lanes;
  std::vector<std::string> range = {};  // a part of the clip, and a piece of it, for both runs
};

void PrintTo(const LanesCase& c, std::ostream* os) {
  *os << c.kind << " of " << c.clip << " in " << c.lanes << " lanes";
  for (const std::string& arg : c.range) *os << " " << arg;
}

// The files a run and a join were given and wrote, compared: the same frames at the same times,
// the same stream headers and the same sound.
void expect_same_streams(const fs::path& made, const fs::path& expected, const fs::path& scratch) {
  const auto made_times = frame_times(made, scratch);
  const auto expected_times = frame_times(expected, scratch);
  ASSERT_TRUE(made_times && expected_times);
  EXPECT_EQ(made_times->pts, expected_times->pts);
  EXPECT_EQ(made_times->den, expected_times->den);
  EXPECT_EQ(packet_list(made, scratch, "v"), packet_list(expected, scratch, "v"));
  EXPECT_EQ(packet_list(made, scratch, "a"), packet_list(expected, scratch, "a"));
  const std::string headers = stream_headers(expected, scratch);
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(stream_headers(made, scratch), headers);
  EXPECT_EQ(sample_description(made), sample_description(expected));
}

class LanesRun : public RunTest {
 protected:
  Outcome run_kind(const LanesCase& c, const std::string& output,
                   const std::vector<std::string>& more) {
    const bool mask = std::string(c.kind) == "mask";
    std::vector<std::string> args = {
        clip(c.clip).string(), output,
        "--model-path",        model(mask ? "mean.onnx" : "mean_fgr.onnx").string(),
        "--output-kind",       c.kind};
    args.insert(args.end(), c.range.begin(), c.range.end());
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
};

class LanesTest : public LanesRun, public ::testing::WithParamInterface<LanesCase> {};

TEST_P(LanesTest, MatchesTheRunInOneLane) {
  const LanesCase& c = GetParam();
  const std::string one = std::string("one.") + c.extension;
  const std::string lanes = std::string("lanes.") + c.extension;
  const Outcome one_run = run_kind(c, one, {});
  ASSERT_EQ(one_run.exit_code, 0) << one_run.err;
  const Outcome o = run_kind(c, lanes, {"--jobs", std::to_string(c.lanes)});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{lanes, one}));  // no folder left

  // The same lines, the sound's notes included, with the lanes' line; DONE once.
  std::string expected = with_lanes_line(without_progress(one_run.err), c.lanes);
  for (std::string* text : {&expected}) {
    for (size_t at; (at = text->find(one)) != std::string::npos;)
      text->replace(at, one.size(), lanes);
  }
  EXPECT_EQ(without_progress(o.err), expected);
  // Progress counts the frames of every lane and ends where the run ends.
  const size_t last_progress = o.err.rfind("PROGRESS: ");
  ASSERT_NE(last_progress, std::string::npos);
  const size_t one_last = one_run.err.rfind("PROGRESS: ");
  EXPECT_EQ(o.err.substr(last_progress, o.err.find('\n', last_progress) - last_progress),
            one_run.err.substr(one_last, one_run.err.find('\n', one_last) - one_last));

  expect_same_streams(dir_ / lanes, dir_ / one, scratch_);
  // A piece's note, byte for byte; a whole run's file has none.
  EXPECT_EQ(comment(dir_ / lanes, scratch_), comment(dir_ / one, scratch_));
  if (std::string(c.kind) != "mask") return;
  // The mean model keeps no state: only the coding of each lane's first pictures tells them apart.
  const auto one_luma = luma_planes(dir_ / one, 64, 48, scratch_);
  const auto lane_luma = luma_planes(dir_ / lanes, 64, 48, scratch_);
  ASSERT_EQ(lane_luma.size(), one_luma.size());
  for (size_t f = 0; f < one_luma.size(); ++f) {
    int worst = 0;
    for (size_t i = 0; i < one_luma[f].size(); ++i)
      worst = std::max(worst, std::abs(one_luma[f][i] - lane_luma[f][i]));
    EXPECT_LE(worst, 12) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, LanesTest,
    ::testing::Values(
        LanesCase{"bframes.mp4", "mask", "mp4", 2}, LanesCase{"bframes.mp4", "mask", "mp4", 5},
        LanesCase{"irregular.mp4", "mask", "mp4", 3},
        LanesCase{"split_rotated.mp4", "mask", "mp4", 3},
        LanesCase{"late_start.mp4", "mask", "mp4", 2},
        LanesCase{"split_long.mp4", "mask", "mp4", 3, {"--start", "3.3", "--duration", "2"}},
        // Sound in each container, written once from the input.
        LanesCase{"range_aac.mp4", "cutout", "mov", 3},
        LanesCase{"range_aac.mp4", "cutout", "webm", 2},
        LanesCase{"range_pcm.mov", "composite", "mp4", 3},
        LanesCase{"range_opus.mp4", "cutout", "mov", 2},
        LanesCase{"range_aac.mp4", "composite", "mp4", 3, {"--start", "2.42", "--duration", "0.5"}},
        // A piece of a split run in lanes: its first lane warmed as the piece is, the piece's note.
        LanesCase{"bframes_aac.mp4", "mask", "mp4", 2, {"--segment", "1/3"}},
        LanesCase{"bframes_aac.mp4", "mask", "mp4", 3, {"--segment", "2/3"}},
        LanesCase{"bframes_aac.mp4", "mask", "mp4", 2, {"--segment", "3/3"}},
        LanesCase{"bframes_aac.mp4", "cutout", "mov", 3, {"--segment", "2/3"}},
        LanesCase{"bframes_aac.mp4", "cutout", "webm", 2, {"--segment", "1/3"}},
        LanesCase{"bframes_aac.mp4", "composite", "mp4", 2, {"--segment", "3/3"}},
        LanesCase{"split_long.mp4",
                  "mask",
                  "mp4",
                  3,
                  {"--start", "3.3", "--duration", "2", "--segment", "2/2"}},
        // A piece of a part: the note records where the part's sound lies.
        LanesCase{"range_aac.mp4",
                  "cutout",
                  "mov",
                  2,
                  {"--start", "0.5", "--duration", "2", "--segment", "1/2"}}),
    [](const auto& info) {
      std::string name = std::string(info.param.kind) + "_" + info.param.clip + "_" +
                         info.param.extension + "_" + std::to_string(info.param.lanes);
      for (const std::string& arg : info.param.range) name += "_" + arg;
      return param_name(name);
    });

struct JoinedLanesCase {
  const char* kind;
  const char* extension;
};

void PrintTo(const JoinedLanesCase& c, std::ostream* os) {
  *os << c.kind << " pieces to ." << c.extension;
}

class JoinedPieceLanesTest : public LanesRun,
                             public ::testing::WithParamInterface<JoinedLanesCase> {};

// Every piece of a split run made in lanes (two, three, two) and joined: the joined file is the
// join of the pieces made in one lane, in frames, times, headers and sound, and the join says the
// same.
TEST_P(JoinedPieceLanesTest, JoinsAsThePiecesMadeInOneLane) {
  const JoinedLanesCase& j = GetParam();
  const std::string ext = std::string(".") + j.extension;
  std::vector<std::string> one_pieces = {"--join", "one" + ext};
  std::vector<std::string> lane_pieces = {"--join", "lanes" + ext};
  for (int k = 1; k <= 3; ++k) {
    const LanesCase c{
        "bframes_aac.mp4", j.kind, j.extension, 2 + k % 2, {"--segment", std::to_string(k) + "/3"}};
    one_pieces.push_back("one-" + std::to_string(k) + ext);
    lane_pieces.push_back("lanes-" + std::to_string(k) + ext);
    const Outcome one = run_kind(c, one_pieces.back(), {});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    const Outcome lanes = run_kind(c, lane_pieces.back(), {"--jobs", std::to_string(c.lanes)});
    ASSERT_EQ(lanes.exit_code, 0) << lanes.err;
  }
  const Outcome one = run(one_pieces);
  ASSERT_EQ(one.exit_code, 0) << one.err;
  const Outcome lanes = run(lane_pieces);
  ASSERT_EQ(lanes.exit_code, 0) << lanes.err;
  std::string expected = one.err;
  for (size_t at; (at = expected.find("\"one" + ext)) != std::string::npos;)
    expected.replace(at, 4 + ext.size(), "\"lanes" + ext);
  EXPECT_EQ(lanes.err, expected);
  expect_same_streams(dir_ / ("lanes" + ext), dir_ / ("one" + ext), scratch_);
}

INSTANTIATE_TEST_SUITE_P(Kinds, JoinedPieceLanesTest,
                         ::testing::Values(JoinedLanesCase{"mask", "mp4"},
                                           JoinedLanesCase{"cutout", "mov"},
                                           JoinedLanesCase{"composite", "mp4"}),
                         [](const auto& info) { return std::string(info.param.kind); });

using LanesErrorTest = RunTest;

// A lane that fails (here the last, whose frames lie past where the file was cut, well after the
// others' last) stops every lane: one report naming the lane, status 1, no output and no folder of
// pieces.
// A clip cut at 85% of its bytes, in `dir`: its last frames are listed but cannot be read.
void write_cut_clip(const fs::path& dir, const fs::path& scratch) {
  const fs::path whole = dir / "whole.mp4";
  const Outcome remux =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", clip("split_long.mp4").string(), "-c",
                   "copy", "-movflags", "+faststart", whole.string()},
                  scratch, scratch);
  ASSERT_EQ(remux.exit_code, 0) << remux.err;
  const std::string bytes = read_file(whole);
  fs::remove(whole);
  std::ofstream(dir / "cut.mp4", std::ios::binary) << bytes.substr(0, bytes.size() * 85 / 100);
}

// Exactly one error report, which `start` begins; no DONE.
void expect_one_report(const Outcome& o, const std::string& start) {
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_NE(o.err.find("\nError: " + start), std::string::npos) << o.err;
  size_t reports = 0;
  for (size_t at = o.err.find("Error:"); at != std::string::npos; at = o.err.find("Error:", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << o.err;
  EXPECT_EQ(o.err.find("DONE"), std::string::npos) << o.err;
}

TEST_F(LanesErrorTest, AFailingLaneStopsTheRunAndLeavesNothing) {
  write_cut_clip(dir_, scratch_);
  const Outcome o =
      run({"cut.mp4", "mask.mp4", "--model-path", model("mean.onnx").string(), "--jobs", "3"});
  expect_one_report(o, "lane 3 (from ");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cut.mp4"}));
}

// The same in the lanes of a piece: the last piece's second lane holds the frames past the cut.
// Its error names that lane and its first frame's time; neither the piece nor the lanes' folder
// is left.
TEST_F(LanesErrorTest, AFailingLaneOfAPieceLeavesNoPiece) {
  write_cut_clip(dir_, scratch_);
  const Outcome o = run({"cut.mp4", "mask-3.mp4", "--model-path", model("mean.onnx").string(),
                         "--segment", "3/3", "--jobs", "2"});
  expect_one_report(o, "lane 2 (from ");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cut.mp4"}));
}

TEST_F(LanesErrorTest, MoreLanesThanFramesIsRefusedBeforeAnythingIsWritten) {
  const Outcome frames = run_process(
      {"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v", "-show_entries",
       "stream=nb_read_packets", "-of", "csv=p=0", clip("bframes.mp4").string()},
      scratch_, scratch_);
  ASSERT_EQ(frames.exit_code, 0);
  const int count = std::stoi(frames.out);
  const std::string too_many = std::to_string(count + 1);
  const Outcome o = run({clip("bframes.mp4").string(), "mask.mp4", "--model-path",
                         model("mean.onnx").string(), "--jobs", too_many});
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_NE(o.err.find("Error: --jobs " + too_many + " asks for more lanes than the " +
                       std::to_string(count) + " frame(s) to write\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(entries(dir_).empty());
  // As many lanes as frames: one frame each.
  const Outcome each = run({clip("bframes.mp4").string(), "mask.mp4", "--model-path",
                            model("mean.onnx").string(), "--jobs", std::to_string(count)});
  EXPECT_EQ(each.exit_code, 0) << each.err;
}

}  // namespace
}  // namespace alphacut::e2e
