// One clip split into pieces with --segment K/N and joined with --join: the same frames at the
// same times as a run over the whole clip, and every way a set of pieces can be wrong refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "stream_headers.h"

namespace alphacut::e2e {
namespace {

std::string piece_name(int index) {
  return "piece-" + std::to_string(index) + ".mp4";
}

// The stream's length in seconds, as the container states it (ffprobe's text).
std::string stream_duration(const fs::path& path, const fs::path& scratch) {
  const Outcome o =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=duration", "-of", "csv=p=0", path.string()},
                  scratch, scratch);
  return o.exit_code == 0 ? o.out : "unreadable";
}

std::string format_two_decimals(double seconds) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f", seconds);
  return text.data();
}

// Files in the test's folder whose name holds `part`.
std::vector<std::string> files_containing(const fs::path& dir, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) found.push_back(name);
  }
  return found;
}

class SplitRunTest : public RunTest {
 protected:
  // Writes pieces 1..count of `input` as piece-K.mp4; every run must succeed.
  void write_pieces(const fs::path& input, int count, const std::string& model_file = "mean.onnx",
                    const std::vector<std::string>& extra = {}) {
    for (int k = 1; k <= count; ++k) {
      std::vector<std::string> args = {
          input.string(), piece_name(k),
          "--model-path", model(model_file).string(),
          "--segment",    std::to_string(k) + "/" + std::to_string(count)};
      args.insert(args.end(), extra.begin(), extra.end());
      const Outcome o = run(args);
      ASSERT_EQ(o.exit_code, 0) << "piece " << k << "/" << count << ": " << o.err;
    }
  }

  // The join of `pieces` (names in the test's folder) into `output`.
  Outcome join(const std::string& output, const std::vector<std::string>& pieces) {
    std::vector<std::string> args = {"--join", output};
    args.insert(args.end(), pieces.begin(), pieces.end());
    return run(args);
  }
};

struct SplitCase {
  const char* clip;
  int pieces;
  int width, height;  // of the (upright) output
  // A part of the clip to split, as typed; both runs take it.
  std::vector<std::string> range = {};
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.clip << " in " << c.pieces;
  for (const std::string& arg : c.range) *os << " " << arg;
}

class SplitJoinTest : public SplitRunTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitJoinTest, JoinedPiecesMatchTheWholeRun) {
  const SplitCase& c = GetParam();
  const fs::path input = clip(c.clip);
  std::vector<std::string> whole_args = {input.string(), "whole.mp4", "--model-path",
                                         model("mean.onnx").string()};
  whole_args.insert(whole_args.end(), c.range.begin(), c.range.end());
  const Outcome whole_run = run(whole_args);
  ASSERT_EQ(whole_run.exit_code, 0) << whole_run.err;
  write_pieces(input, c.pieces, "mean.onnx", c.range);
  // Named in reverse: the join puts them in order itself.
  std::vector<std::string> names;
  for (int k = c.pieces; k >= 1; --k) names.push_back(piece_name(k));
  const Outcome o = join("joined.mp4", names);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(o.err.find("INFO: Joining " + std::to_string(c.pieces) +
                       " pieces into file \"joined.mp4\"\nDONE\n"),
            std::string::npos)
      << o.err;

  const auto whole_times = frame_times(dir_ / "whole.mp4", scratch_);
  const auto joined_times = frame_times(dir_ / "joined.mp4", scratch_);
  ASSERT_TRUE(whole_times && joined_times);
  EXPECT_EQ(in_100ns_units(*joined_times), in_100ns_units(*whole_times));
  EXPECT_EQ(stream_duration(dir_ / "joined.mp4", scratch_),
            stream_duration(dir_ / "whole.mp4", scratch_));

  // The mean model keeps no state: only the coding can tell the two apart.
  const auto whole = luma_planes(dir_ / "whole.mp4", c.width, c.height, scratch_);
  const auto joined = luma_planes(dir_ / "joined.mp4", c.width, c.height, scratch_);
  ASSERT_EQ(joined.size(), whole.size());
  ASSERT_EQ(whole.size(), whole_times->pts.size());
  for (size_t f = 0; f < whole.size(); ++f) {
    int worst = 0;
    for (size_t i = 0; i < whole[f].size(); ++i)
      worst = std::max(worst, std::abs(whole[f][i] - joined[f][i]));
    EXPECT_LE(worst, 12) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, SplitJoinTest,
    ::testing::Values(
        SplitCase{"bframes.mp4", 2, 64, 48}, SplitCase{"bframes.mp4", 7, 64, 48},
        SplitCase{"irregular.mp4", 3, 64, 48}, SplitCase{"late_start.mp4", 3, 64, 48},
        SplitCase{"split_rotated.mp4", 3, 64, 48}, SplitCase{"split_rotated.mp4", 7, 64, 48},
        // Parts of a clip: every time counts from the part's first frame.
        SplitCase{"split_rotated.mp4", 2, 64, 48, {"--start", "0.25", "--duration", "0.5"}},
        SplitCase{"split_rotated.mp4", 3, 64, 48, {"--start", "0.3"}},
        SplitCase{"bframes.mp4", 3, 64, 48, {"--start", "0.21", "--duration", "0.4"}},
        SplitCase{"irregular.mp4", 2, 64, 48, {"--duration", "0.3"}},
        SplitCase{"late_start.mp4", 2, 64, 48, {"--start", "0.1"}},
        // Later pieces seek to their warm-up and must pick the same frames.
        SplitCase{"split_long.mp4", 3, 64, 48}, SplitCase{"split_long.mp4", 7, 64, 48},
        SplitCase{"split_long.mp4", 3, 64, 48, {"--start", "3.3", "--duration", "2"}},
        // Matroska and WebM inputs are split by their blocks' times, read without decoding.
        SplitCase{"matroska_h264.mkv", 3, 64, 48, {"--allow-matroska"}},
        SplitCase{"matroska_vp9.webm", 2, 64, 48, {"--allow-matroska"}},
        SplitCase{"matroska_irregular.mkv", 2, 64, 48, {"--allow-matroska", "--start", "0.1"}},
        SplitCase{"split_long.mkv", 3, 64, 48, {"--allow-matroska"}},
        // The whole run of the part seeks to its start; the pieces must agree.
        SplitCase{"range_aac.mp4", 3, 64, 48, {"--start", "2.42", "--duration", "0.5"}}),
    [](const auto& info) {
      std::string name = std::string(info.param.clip) + "_" + std::to_string(info.param.pieces);
      for (const std::string& arg : info.param.range) name += "_" + arg;
      return param_name(name);
    });

// Every packet of every stream (pictures and sound) with its time and duration, as ffprobe lists
// them.
std::string packet_list(const fs::path& path, const fs::path& scratch) {
  const Outcome o =
      run_process({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,duration",
                   "-of", "csv=p=0", path.string()},
                  scratch, scratch);
  return o.exit_code == 0 ? o.out : "unreadable";
}

// The alpha plane of every picture of a cutout, 8 bits (libvpx reads VP9's alpha; FFmpeg's own
// decoder would drop it).
std::vector<std::string> alpha_planes(const fs::path& path, const fs::path& scratch) {
  const fs::path raw = scratch / "alpha.raw";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (path.extension() == ".webm") argv.insert(argv.end(), {"-c:v", "libvpx-vp9"});
  argv.insert(argv.end(), {"-i", path.string(), "-fps_mode", "passthrough", "-vf", "alphaextract",
                           "-f", "rawvideo", "-pix_fmt", "gray", raw.string()});
  if (run_process(argv, scratch, scratch).exit_code != 0) return {};
  const std::string bytes = read_file(raw);
  std::vector<std::string> planes;
  for (size_t at = 0; at + 64 * 48 <= bytes.size(); at += 64 * 48) {
    planes.push_back(bytes.substr(at, 64 * 48));
  }
  return planes;
}

struct CutoutSplitCase {
  const char* clip;
  const char* extension;
  int alpha_tolerance;          // ProRes pictures are coded alone; VP9 starts each piece afresh
  const char* kind = "cutout";  // or "composite" or "mask", which have no alpha to compare
  std::vector<std::string> range = {};  // a part of the clip, for both runs
};

bool carries_sound(const CutoutSplitCase& c) {
  return std::string(c.kind) != "mask";
}

void PrintTo(const CutoutSplitCase& c, std::ostream* os) {
  *os << c.kind << " of " << c.clip << " to ." << c.extension;
  for (const std::string& arg : c.range) *os << " " << arg;
}

class CutoutSplitTest : public SplitRunTest,
                        public ::testing::WithParamInterface<CutoutSplitCase> {};

// Cutout pieces carry no sound; joined with the input's, they make the whole run's file: the same
// packets of pictures and sound at the same times, the same stream headers (codec tag, profile,
// pixel format, colour tags, sample description), the pieces' own pictures, and the same alpha up
// to the coding. A mask's pieces are joined without sound, to the same effect.
TEST_P(CutoutSplitTest, JoinedWithTheInputsSoundMatchesTheWholeRun) {
  const CutoutSplitCase& c = GetParam();
  const fs::path input = clip(c.clip);
  const std::string whole = std::string("whole.") + c.extension;
  const std::string joined = std::string("joined.") + c.extension;
  const std::string model_file = carries_sound(c) ? "mean_fgr.onnx" : "mean.onnx";
  std::vector<std::string> whole_args = {
      input.string(), whole, "--model-path", model(model_file).string(), "--output-kind", c.kind};
  whole_args.insert(whole_args.end(), c.range.begin(), c.range.end());
  const Outcome whole_run = run(whole_args);
  ASSERT_EQ(whole_run.exit_code, 0) << whole_run.err;
  std::vector<std::string> pieces;
  for (int k = 1; k <= 3; ++k) {
    pieces.push_back("piece-" + std::to_string(k) + "." + c.extension);
    std::vector<std::string> piece_args = {
        input.string(),  pieces.back(), "--model-path", model(model_file).string(),
        "--output-kind", c.kind,        "--segment",    std::to_string(k) + "/3"};
    piece_args.insert(piece_args.end(), c.range.begin(), c.range.end());
    const Outcome o = run(piece_args);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err.find("left out"), std::string::npos) << o.err;  // no sound, no notes
    EXPECT_EQ(o.err.find("re-encoded"), std::string::npos) << o.err;
    const std::string packets = "\n" + packet_list(dir_ / pieces.back(), scratch_);
    EXPECT_EQ(packets.find("\n1,"), std::string::npos) << "piece " << k << " carries sound";
  }
  std::vector<std::string> args = {"--join", joined};
  if (carries_sound(c)) args.insert(args.end(), {"--audio-from", input.string()});
  args.insert(args.end(), pieces.rbegin(), pieces.rend());
  const Outcome o = run(args);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const std::string headers = stream_headers(dir_ / joined, scratch_);
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers, stream_headers(dir_ / whole, scratch_));
  const std::string description = sample_description(dir_ / whole);
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(sample_description(dir_ / joined), description);
  // Nothing is coded again: the joined pictures are the pieces', bit for bit, in order.
  std::vector<std::string> piece_pictures;
  for (const std::string& piece : pieces) {
    const auto hashes = picture_hashes(dir_ / piece, scratch_);
    EXPECT_FALSE(hashes.empty()) << piece;
    piece_pictures.insert(piece_pictures.end(), hashes.begin(), hashes.end());
  }
  EXPECT_EQ(picture_hashes(dir_ / joined, scratch_), piece_pictures);
  // The joined file's INFO lines about the sound are the whole run's.
  const auto info_lines = [](const std::string& err) {
    std::string lines;
    for (size_t at = err.find("INFO: audio"); at != std::string::npos;
         at = err.find("INFO: audio", at + 1)) {
      lines += err.substr(at, err.find('\n', at) - at) + "\n";
    }
    return lines;
  };
  EXPECT_EQ(info_lines(o.err), info_lines(whole_run.err));
  EXPECT_EQ(packet_list(dir_ / joined, scratch_), packet_list(dir_ / whole, scratch_));
  if (std::string(c.kind) != "cutout") return;
  const auto whole_alpha = alpha_planes(dir_ / whole, scratch_);
  const auto joined_alpha = alpha_planes(dir_ / joined, scratch_);
  ASSERT_FALSE(whole_alpha.empty());
  ASSERT_EQ(joined_alpha.size(), whole_alpha.size());
  for (size_t f = 0; f < whole_alpha.size(); ++f) {
    int worst = 0;
    for (size_t i = 0; i < whole_alpha[f].size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<uint8_t>(whole_alpha[f][i]) -
                                       static_cast<uint8_t>(joined_alpha[f][i])));
    }
    EXPECT_LE(worst, c.alpha_tolerance) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, CutoutSplitTest,
    ::testing::Values(
        CutoutSplitCase{"audio_pcm.mov", "mov", 0}, CutoutSplitCase{"audio_opus.mp4", "webm", 12},
        // Sound copied, and sound encoded again as AAC.
        CutoutSplitCase{"audio_opus.mp4", "mp4", 0, "composite"},
        CutoutSplitCase{"audio_pcm.mov", "mp4", 0, "composite"},
        CutoutSplitCase{"bframes.mp4", "mp4", 0, "mask"},
        // Parts: the join keeps the part's sound as their
        // runs do (the last after a seek).
        CutoutSplitCase{"range_pcm.mov", "mov", 0, "cutout", {"--start", "1.1", "--duration", "1"}},
        CutoutSplitCase{"range_opus.mp4", "webm", 16, "cutout", {"--start", "0.5"}},
        CutoutSplitCase{
            "range_aac.mp4", "mp4", 0, "composite", {"--start", "2.42", "--duration", "0.5"}}),
    [](const auto& info) {
      std::string name = std::string(info.param.kind) + "_" + info.param.extension + "_" +
                         param_name(info.param.clip);
      for (const std::string& arg : info.param.range) name += "_" + arg;
      return param_name(name);
    });

// Without --audio-from, cutout pieces lead the join to their input by the path they recorded, as
// long as that path holds the same input; otherwise the join says the sound was left out. Mask
// joins are as they were.
TEST_F(SplitRunTest, JoinFindsTheSoundWhereThePiecesWereMade) {
  fs::copy_file(clip("audio_pcm.mov"), dir_ / "input.mov");
  const std::string recorded = fs::absolute(dir_ / "input.mov").lexically_normal().string();
  const std::string fgr = model("mean_fgr.onnx").string();
  ASSERT_EQ(
      run({"input.mov", "whole.mov", "--model-path", fgr, "--output-kind", "cutout"}).exit_code, 0);
  for (int k = 1; k <= 2; ++k) {
    const Outcome o = run({"input.mov", "cut-" + std::to_string(k) + ".mov", "--model-path", fgr,
                           "--output-kind", "cutout", "--segment", std::to_string(k) + "/2"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
  }
  const Outcome found = join("found.mov", {"cut-2.mov", "cut-1.mov"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  EXPECT_NE(found.err.find("INFO: Joining 2 pieces into file \"found.mov\"\n"
                           "INFO: Taking the sound from the pieces' input \"" +
                           recorded + "\"\n"),
            std::string::npos)
      << found.err;
  EXPECT_EQ(packet_list(dir_ / "found.mov", scratch_), packet_list(dir_ / "whole.mov", scratch_));

  const std::string left_out = "INFO: The sound was left out: \"" + recorded +
                               "\" no longer holds the input the pieces were made from; "
                               "--audio-from INPUT adds it\n";
  // Moved away, then another file under its name: neither is the pieces' input.
  fs::rename(dir_ / "input.mov", dir_ / "moved.mov");
  const Outcome moved = join("moved-join.mov", {"cut-1.mov", "cut-2.mov"});
  fs::copy_file(clip("range_pcm.mov"), dir_ / "input.mov");
  const Outcome replaced = join("replaced-join.mov", {"cut-1.mov", "cut-2.mov"});
  for (const auto& [outcome, name] :
       {std::pair{&moved, "moved-join.mov"}, std::pair{&replaced, "replaced-join.mov"}}) {
    ASSERT_EQ(outcome->exit_code, 0) << outcome->err;
    EXPECT_NE(outcome->err.find(left_out), std::string::npos) << outcome->err;
    const std::string packets = "\n" + packet_list(dir_ / name, scratch_);
    EXPECT_EQ(packets.find("\n1,"), std::string::npos) << name << " carries sound";
  }
  // Given, the input is taken from where it is now, and nothing is said about a recorded path.
  const Outcome given =
      run({"--join", "given.mov", "--audio-from", "moved.mov", "cut-1.mov", "cut-2.mov"});
  ASSERT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(given.err.find("sound"), std::string::npos) << given.err;
  EXPECT_EQ(packet_list(dir_ / "given.mov", scratch_), packet_list(dir_ / "whole.mov", scratch_));

  // Masks carry no sound: their join's lines are the version, the joining line and DONE.
  write_pieces(dir_ / "moved.mov", 2);
  const Outcome masks = join("masks.mp4", {"piece-1.mp4", "piece-2.mp4"});
  ASSERT_EQ(masks.exit_code, 0) << masks.err;
  EXPECT_EQ(masks.err, "INFO: Version " ALPHACUT_VERSION
                       " Arch x86_64\n"
                       "INFO: Joining 2 pieces into file \"masks.mp4\"\nDONE\n");
}

TEST_F(SplitRunTest, SoundSourceMustBeThePiecesOwnInputAndNotForMasks) {
  const fs::path input = clip("audio_pcm.mov");
  for (int k = 1; k <= 2; ++k) {
    ASSERT_EQ(run({input.string(), "cut-" + std::to_string(k) + ".mov", "--model-path",
                   model("mean_fgr.onnx").string(), "--output-kind", "cutout", "--segment",
                   std::to_string(k) + "/2"})
                  .exit_code,
              0);
  }
  write_pieces(input, 2);
  // The same piece labelled as another ProRes profile, its note kept.
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir_ / "cut-2.mov").string(),
                         "-c", "copy", "-tag:v", "apch", (dir_ / "relabelled-2.mov").string()},
                        dir_, scratch_)
                .exit_code,
            0);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--join", "joined.mov", "--audio-from", clip("audio_aac_late.mp4").string(), "cut-1.mov",
        "cut-2.mov"},
       "is not the input the pieces were made from"},
      {{"--join", "joined.mp4", "--audio-from", input.string(), "piece-1.mp4", "piece-2.mp4"},
       "Error: --audio-from is for cutout and composite pieces"},
      {{"--join", "joined.mp4", "cut-1.mov", "cut-2.mov"},
       "Error: output path joined.mp4 must end in .mov: the pieces are parts of a QuickTime "
       "cutout"},
      {{"--join", "joined.mov", "cut-1.mov", "piece-2.mp4"}, "are not from one run"},
      {{"--join", "joined.mov", "cut-1.mov", "relabelled-2.mov"},
       "Error: pieces cut-1.mov and relabelled-2.mov are not from one run: differently coded "
       "videos (codec tag ap4h and apch)"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.exit_code, 1) << c.message;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(files_containing(dir_, "joined").empty()) << c.message;
  }
}

// A piece keeps the input's own times: its frames are the whole run's frames at their indexes.
TEST_F(SplitRunTest, PieceKeepsTheInputsOwnTimes) {
  const fs::path input = clip("split_rotated.mp4");
  const auto input_times = frame_times(input, scratch_);
  ASSERT_TRUE(input_times);
  ASSERT_EQ(input_times->pts.size(), 24u);
  write_pieces(input, 7);
  const std::vector<int64_t> all = in_100ns_units(*input_times);
  size_t at = 0;
  for (int k = 1; k <= 7; ++k) {
    const auto times = frame_times(dir_ / piece_name(k), scratch_);
    ASSERT_TRUE(times);
    // 24 frames in 7: floor(24k/7) - floor(24(k-1)/7), three or four each.
    const size_t expected = 24 * k / 7 - 24 * (k - 1) / 7;
    ASSERT_EQ(times->pts.size(), expected) << "piece " << k;
    const std::vector<int64_t> mine = in_100ns_units(*times);
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), all.begin() + static_cast<ptrdiff_t>(at)))
        << "piece " << k;
    at += expected;
  }
}

// The counter model's alpha counts the frames it has run (1/8 each), so a piece's first mask
// shows how many frames warmed it: one second's worth, 5 at 5 frames per second, however far into
// the clip the piece starts. Without the warm-up it would be 0; a whole run's 10th frame is full.
TEST_F(SplitRunTest, PieceIsWarmedOnOneSecondBeforeIt) {
  write_pieces(clip("white_5fps.mp4"), 3, "counter.onnx");
  const struct {
    int piece;
    int warmed;
  } cases[] = {{1, 0}, {2, 5}, {3, 5}};
  for (const auto& c : cases) {
    const auto planes = luma_planes(dir_ / piece_name(c.piece), 64, 48, scratch_);
    ASSERT_EQ(planes.size(), 5u) << "piece " << c.piece;
    const int level = static_cast<int>(c.warmed * 0.125 * 255 + 0.5);
    EXPECT_NEAR(planes[0][64 * 24 + 32], luma_of_mask(level), 2) << "piece " << c.piece;
  }
}

// A part's pieces are warmed as the part is: its first piece on the second before the part's
// start, as the whole run of the part, and the next on the second before its own first frame.
TEST_F(SplitRunTest, PiecesOfAPartAreWarmedAsThePartIs) {
  const std::vector<std::string> part = {"--start", "1.1", "--duration", "1.6"};  // frames 6-13
  std::vector<std::string> whole_args = {clip("white_5fps.mp4").string(), "whole.mp4",
                                         "--model-path", model("counter.onnx").string()};
  whole_args.insert(whole_args.end(), part.begin(), part.end());
  ASSERT_EQ(run(whole_args).exit_code, 0);
  write_pieces(clip("white_5fps.mp4"), 2, "counter.onnx", part);
  const int warmed = luma_of_mask(static_cast<int>(5 * 0.125 * 255 + 0.5));
  const auto whole = luma_planes(dir_ / "whole.mp4", 64, 48, scratch_);
  ASSERT_EQ(whole.size(), 8u);
  EXPECT_NEAR(whole[0][64 * 24 + 32], warmed, 2);
  for (int k = 1; k <= 2; ++k) {
    const auto planes = luma_planes(dir_ / piece_name(k), 64, 48, scratch_);
    ASSERT_EQ(planes.size(), 4u) << "piece " << k;
    EXPECT_NEAR(planes[0][64 * 24 + 32], warmed, 2) << "piece " << k;
  }
}

// Pieces of different parts do not join, and a part with fewer frames than pieces fails before any
// output exists.
TEST_F(SplitRunTest, PiecesOfAPartJoinOnlyWithTheirOwn) {
  const fs::path input = clip("bframes.mp4");
  write_pieces(input, 2, "mean.onnx", {"--start", "0.2"});
  fs::rename(dir_ / piece_name(2), dir_ / "other-2.mp4");
  write_pieces(input, 2, "mean.onnx", {"--start", "0.24"});
  const Outcome mixed = join("joined.mp4", {"piece-1.mp4", "other-2.mp4"});
  EXPECT_EQ(mixed.exit_code, 1);
  EXPECT_NE(mixed.err.find("are not from one run: different options"), std::string::npos)
      << mixed.err;
  const Outcome few = run({input.string(), "few.mp4", "--model-path", model("mean.onnx").string(),
                           "--start", "0.6", "--duration", "0.1", "--segment", "1/4"});
  EXPECT_EQ(few.exit_code, 1);
  EXPECT_NE(few.err.find("Error: cannot split 3 frame(s) into 4 pieces"), std::string::npos)
      << few.err;
  EXPECT_FALSE(fs::exists(dir_ / "few.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "joined.mp4"));
}

TEST_F(SplitRunTest, MalformedSegmentIsACommandLineError) {
  for (const std::string value : {"0/3", "4/3", "3", "a/b", "1/0", "/3", "1/", "-1/3", "1/3x"}) {
    const Outcome o = run({clip("bframes.mp4").string(), "mask.mp4", "--model-path",
                           model("mean.onnx").string(), "--segment=" + value});
    EXPECT_EQ(o.exit_code, 2) << value;
    EXPECT_NE(o.err.find("invalid value '" + value + "' for '--segment <K/N>'"), std::string::npos)
        << o.err;
  }
}

TEST_F(SplitRunTest, MorePiecesThanFramesFailsBeforeAnyOutput) {
  const Outcome o = run({clip("bframes.mp4").string(), "mask.mp4", "--model-path",
                         model("mean.onnx").string(), "--segment", "1/21"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("Error: cannot split 20 frame(s) into 21 pieces"), std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "mask.mp4"));
}

// A piece's progress runs from 0 over its own length, which is its stream's duration, and ends on
// the piece's frame count.
TEST_F(SplitRunTest, PieceProgressRunsOverThePiecesOwnLength) {
  for (const char* segment : {"2/4", "4/4"}) {
    const Outcome o = run({clip("bframes.mp4").string(), "piece.mp4", "--model-path",
                           model("mean.onnx").string(), "--segment", segment});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::string length = stream_duration(dir_ / "piece.mp4", scratch_);
    length = format_two_decimals(std::stod(length));
    EXPECT_NE(o.err.find("PROGRESS: 0.00/" + length + " 0\n"), std::string::npos) << o.err;
    EXPECT_TRUE(o.err.ends_with("PROGRESS: " + length + "/" + length + " 5\nDONE\n")) << o.err;
    fs::remove(dir_ / "piece.mp4");
  }
}

// Every way a set of pieces can be wrong: exit 1, a message naming the fault, nothing written.
TEST_F(SplitRunTest, WrongPiecesAreRefusedAndLeaveNoOutput) {
  const fs::path input = clip("bframes.mp4");
  write_pieces(input, 3);
  // Pieces of other runs: split in two, made with another ratio, another model, another input.
  ASSERT_EQ(run({input.string(), "half-2.mp4", "--model-path", model("mean.onnx").string(),
                 "--segment", "2/2"})
                .exit_code,
            0);
  ASSERT_EQ(run({input.string(), "ratio-2.mp4", "--model-path", model("mean.onnx").string(),
                 "--segment", "2/3", "--downsample-ratio", "0.5"})
                .exit_code,
            0);
  ASSERT_EQ(run({input.string(), "model-2.mp4", "--model-path", model("mean_half.onnx").string(),
                 "--segment", "2/3"})
                .exit_code,
            0);
  ASSERT_EQ(run({clip("rate_25.mp4").string(), "input-2.mp4", "--model-path",
                 model("mean.onnx").string(), "--segment", "2/3"})
                .exit_code,
            0);
  ASSERT_EQ(
      run({input.string(), "whole.mp4", "--model-path", model("mean.onnx").string()}).exit_code, 0);
  // A piece cut short, as a killed copy leaves it.
  const std::string bytes = read_file(dir_ / piece_name(2));
  {
    std::ofstream cut(dir_ / "cut-2.mp4", std::ios::binary);
    cut.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  }
  const struct {
    std::vector<std::string> pieces;
    std::string output;
    std::string message;
  } cases[] = {
      {{"piece-1.mp4", "piece-3.mp4"}, "joined.mp4", "Error: piece 2/3 is missing"},
      {{"piece-2.mp4", "piece-3.mp4"}, "joined.mp4", "Error: piece 1/3 is missing"},
      {{"piece-1.mp4", "piece-2.mp4"}, "joined.mp4", "Error: piece 3/3 is missing"},
      {{"piece-1.mp4", "piece-2.mp4", "piece-2.mp4", "piece-3.mp4"},
       "joined.mp4",
       "Error: piece 2/3 is given twice"},
      {{"piece-1.mp4", "half-2.mp4", "piece-3.mp4"},
       "joined.mp4",
       "are not from one run: splits into different numbers of pieces"},
      {{"piece-1.mp4", "ratio-2.mp4", "piece-3.mp4"},
       "joined.mp4",
       "are not from one run: different options"},
      {{"piece-1.mp4", "model-2.mp4", "piece-3.mp4"},
       "joined.mp4",
       "are not from one run: different models"},
      {{"piece-1.mp4", "input-2.mp4", "piece-3.mp4"},
       "joined.mp4",
       "are not from one run: different input videos"},
      {{"piece-1.mp4", "cut-2.mp4", "piece-3.mp4"},
       "joined.mp4",
       "Error: failed to read piece cut-2.mp4"},
      {{"piece-1.mp4", "missing.mp4", "piece-3.mp4"},
       "joined.mp4",
       "Error: failed to read piece missing.mp4"},
      {{"whole.mp4"}, "joined.mp4", "Error: whole.mp4 is not a piece written with --segment"},
      {{"piece-1.mp4", "piece-2.mp4", "piece-3.mp4"},
       "joined.mov",
       "Error: output path joined.mov must end in .mp4"},
      {{"piece-1.mp4", "piece-2.mp4", "piece-3.mp4"}, "piece-2.mp4", "Error: "},
  };
  for (const auto& c : cases) {
    const std::string before = read_file(dir_ / "piece-2.mp4");
    const Outcome o = join(c.output, c.pieces);
    EXPECT_EQ(o.exit_code, 1) << c.message;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("DONE"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "joined.mp4")) << c.message;
    EXPECT_FALSE(fs::exists(dir_ / "joined.mov")) << c.message;
    EXPECT_TRUE(files_containing(dir_, ".partial-").empty()) << c.message;
    EXPECT_EQ(read_file(dir_ / "piece-2.mp4"), before) << c.message;
  }
}

// An existing file at the output stays as it was when the join fails.
TEST_F(SplitRunTest, FailedJoinLeavesAnExistingOutputAlone) {
  write_pieces(clip("bframes.mp4"), 2);
  { std::ofstream(dir_ / "joined.mp4") << "earlier"; }
  const Outcome o = join("joined.mp4", {"piece-2.mp4"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(read_file(dir_ / "joined.mp4"), "earlier");
}

TEST_F(SplitRunTest, JoinCommandLineErrors) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--join"}, "a value is required for '--join <OUTPUT>'"},
      {{"--join", "out.mp4"}, "the following required arguments were not provided"},
      {{"--join", "out.mp4", "--model-path", "m.onnx", "a.mp4"},
       "unexpected argument '--model-path'"},
      {{"--join", "a.mp4", "--join", "b.mp4", "c.mp4"},
       "the argument '--join <OUTPUT>' cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.exit_code, 2) << c.message;
    EXPECT_NE(o.err.find("error: " + c.message), std::string::npos) << o.err;
  }
  const Outcome help = run({"--join", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: alphacut --join <OUTPUT> [--audio-from <INPUT>] <PIECE>..."),
            std::string::npos);
}

}  // namespace
}  // namespace alphacut::e2e
