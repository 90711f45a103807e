// Pieces and notes from hostile or careless hands: the join never overwrites the pieces' input,
// tells inputs apart by all of their bytes, refuses notes it cannot trust, and reports why a file
// cannot be a piece in the system's words; a piece run never reports success with frames other
// than its note's.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace alphacut::e2e {
namespace {

class HostilePiecesTest : public RunTest {
 protected:
  // Pieces 1..count of `input` as STEM-K.EXT; every run must succeed.
  void write_pieces(const std::string& input, int count, const std::string& stem,
                    const std::vector<std::string>& extra = {}, const std::string& ext = "mp4") {
    for (int k = 1; k <= count; ++k) {
      std::vector<std::string> args = {
          input,          stem + "-" + std::to_string(k) + "." + ext,
          "--model-path", model(ext == "mp4" ? "mean.onnx" : "mean_fgr.onnx"),
          "--segment",    std::to_string(k) + "/" + std::to_string(count)};
      args.insert(args.end(), extra.begin(), extra.end());
      const Outcome o = run(args);
      ASSERT_EQ(o.exit_code, 0) << stem << " " << k << ": " << o.err;
    }
  }

  // ffmpeg run in the test's directory; it must succeed.
  void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o = run_process(argv, dir_, scratch_);
    ASSERT_EQ(o.exit_code, 0) << o.err;
  }

  // A failed join: status 1, `message` in the report, no DONE, nothing at `output` but `before`.
  void expect_refused(const std::vector<std::string>& args, const std::string& message,
                      const std::string& output, const std::string& before = {}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 1) << message;
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("DONE"), std::string::npos) << o.err;
    if (before.empty()) {
      EXPECT_FALSE(fs::exists(dir_ / output)) << message;
    } else {
      EXPECT_EQ(read_file(dir_ / output), before) << message;
    }
  }

  static std::string model(const std::string& name) { return e2e::model(name).string(); }
};

// The join's output may be neither the pieces' input, under any name, nor the --audio-from input.
TEST_F(HostilePiecesTest, JoinNeverOverwritesTheInput) {
  fs::copy_file(clip("bframes.mp4"), dir_ / "clip.mp4");
  fs::copy_file(clip("bframes.mp4"), dir_ / "copy.mp4");
  write_pieces("clip.mp4", 2, "mask");
  fs::copy_file(clip("audio_pcm.mov"), dir_ / "sound.mov");
  write_pieces("sound.mov", 2, "cut", {"--output-kind", "cutout"}, "mov");
  const std::string clip_bytes = read_file(dir_ / "clip.mp4");
  const std::string sound_bytes = read_file(dir_ / "sound.mov");
  expect_refused({"--join", "clip.mp4", "mask-1.mp4", "mask-2.mp4"},
                 "Error: output clip.mp4 is the input the pieces were made from", "clip.mp4",
                 clip_bytes);
  expect_refused({"--join", "copy.mp4", "mask-2.mp4", "mask-1.mp4"},
                 "Error: output copy.mp4 is the input the pieces were made from", "copy.mp4",
                 clip_bytes);
  expect_refused({"--join", "sound.mov", "cut-1.mov", "cut-2.mov"},
                 "Error: output sound.mov is the input the pieces were made from", "sound.mov",
                 sound_bytes);
  expect_refused({"--join", "sound.mov", "--audio-from", "sound.mov", "cut-1.mov", "cut-2.mov"},
                 "Error: output sound.mov is the same file as input sound.mov", "sound.mov",
                 sound_bytes);
}

// Two raw clips of one length that differ only after two seconds (past their first MiB) are two
// inputs: their pieces do not join.
TEST_F(HostilePiecesTest, InputsDifferingOnlyLateAreDifferentInputs) {
  const std::string source = "testsrc=size=160x120:rate=25:duration=3";
  ffmpeg({"-f", "lavfi", "-i", source, "-c:v", "rawvideo", "-pix_fmt", "rgb24", "a.mov"});
  ffmpeg({"-f", "lavfi", "-i", source, "-vf", "drawbox=c=red:t=fill:enable='gte(t,2)'", "-c:v",
          "rawvideo", "-pix_fmt", "rgb24", "b.mov"});
  ASSERT_EQ(fs::file_size(dir_ / "a.mov"), fs::file_size(dir_ / "b.mov"));
  write_pieces("a.mov", 2, "a");
  write_pieces("b.mov", 2, "b");
  expect_refused({"--join", "joined.mp4", "a-1.mp4", "b-2.mp4"},
                 "are not from one run: different input videos", "joined.mp4");
}

// Notes rewritten with ffmpeg (the pictures copied as they are): each refused naming its piece.
TEST_F(HostilePiecesTest, EditedNotesAreRefused) {
  write_pieces(clip("bframes.mp4").string(), 3, "mask");
  const std::string note =
      run_process({"ffprobe", "-v", "error", "-show_entries", "format_tags=comment", "-of",
                   "default=nw=1:nk=1", (dir_ / "mask-2.mp4").string()},
                  dir_, scratch_)
          .out;
  ASSERT_NE(note.find("alphacut piece 2/3; frames 6-13 of 20; input "), std::string::npos) << note;
  const std::string tail =
      note.substr(note.find("; input "), note.find('\n') - note.find("; input "));
  const std::string input = tail.substr(8, tail.find(';', 1) - 8);
  const struct {
    std::string note;
    std::string message;
  } cases[] = {
      {"alphacut piece 2/3; frames 6-13 of 20" + tail + ",start-ns=x",
       "Error: piece edited.mp4 carries a note that does not hold"},
      {"alphacut piece 2/3; frames 6-13 of 20" + tail.substr(0, 8) +
           input.substr(0, input.find(':') + 17) + tail.substr(8 + input.size()),
       "it names its input by its first MiB only, as older versions did"},
      {"alphacut piece 2/3; frames 6-13 of 20" + tail.substr(0, tail.find("kind=mask")) +
           "kind=cutout" + tail.substr(tail.find("kind=mask") + 9),
       "Error: piece edited.mp4 holds h264 pictures, which are not what a cutout run writes"},
  };
  for (const auto& c : cases) {
    ffmpeg({"-i", "mask-2.mp4", "-c", "copy", "-metadata", "comment=" + c.note, "edited.mp4"});
    expect_refused({"--join", "joined.mp4", "mask-1.mp4", "edited.mp4", "mask-3.mp4"}, c.message,
                   "joined.mp4");
    fs::remove(dir_ / "edited.mp4");
  }
  // Pieces 2 and 3 of 3 relabelled as a run of two: consistent with each other, but not starting
  // at the input's first frame, and not the frames a split in two gives.
  ffmpeg({"-i", "mask-2.mp4", "-c", "copy", "-metadata",
          "comment=alphacut piece 1/2; frames 6-13 of 20" + tail, "first.mp4"});
  ffmpeg({"-i", "mask-3.mp4", "-c", "copy", "-metadata",
          "comment=alphacut piece 2/2; frames 13-20 of 20" + tail, "second.mp4"});
  expect_refused({"--join", "joined.mp4", "first.mp4", "second.mp4"},
                 "Error: piece first.mp4 is piece 1/2 but starts at frame 6, not at the input's "
                 "first frame",
                 "joined.mp4");
}

// Why a file cannot be a piece, in the system's words or the container's.
TEST_F(HostilePiecesTest, UnreadablePiecesSayWhy) {
  write_pieces(clip("bframes.mp4").string(), 2, "mask");
  { std::ofstream(dir_ / "empty.mp4").flush(); }
  fs::create_directory(dir_ / "folder.mp4");
  fs::create_symlink("loop.mp4", dir_ / "loop.mp4");
  const std::string bytes = read_file(dir_ / "mask-2.mp4");
  std::ofstream(dir_ / "cut.mp4", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const struct {
    std::string piece;
    std::string cause;
  } cases[] = {
      {"missing.mp4", "No such file or directory (os error 2)"},
      {"empty.mp4", "the file is empty"},
      {"folder.mp4", "Is a directory (os error 21)"},
      {"loop.mp4", "Too many levels of symbolic links (os error 40)"},
      // Its media data box claims the bytes that were cut.
      {"cut.mp4", "invalid MP4 box size while reading timestamps"},
  };
  for (const auto& c : cases) {
    expect_refused({"--join", "joined.mp4", "mask-1.mp4", c.piece},
                   "Error: failed to read piece " + c.piece + "\n\nCaused by:\n    " + c.cause,
                   "joined.mp4");
  }
}

// An input whose edit list cuts its media short plays fewer frames than its table lists: a piece
// that would hold fewer frames than its note fails before writing anything.
TEST_F(HostilePiecesTest, PieceOfAnEditListedInputNeverWritesFewerFramesThanItsNote) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-c:v", "libx264", "-g",
          "50", "-bf", "0", "-pix_fmt", "yuv420p", "source.mp4"});
  ffmpeg({"-ss", "1", "-i", "source.mp4", "-c", "copy", "edited.mp4"});
  const Outcome o = run({"edited.mp4", "piece.mp4", "--model-path", model("mean.onnx"), "--segment",
                         "2/3", "--start", "0.37", "--duration", "1.13"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("Error: the input's container lists frames past the 1.00 seconds it plays"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("DONE"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "piece.mp4"));
}

// A fragmented MP4 lists its frames in fragments, which a piece cannot count: it says so.
TEST_F(HostilePiecesTest, FragmentedInputIsNamedAsSuch) {
  ffmpeg({"-i", clip("bframes.mp4").string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov",
          "fragmented.mp4"});
  const Outcome o =
      run({"fragmented.mp4", "piece.mp4", "--model-path", model("mean.onnx"), "--segment", "1/2"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("the container is fragmented: its frames are listed in movie fragments"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "piece.mp4"));
}

}  // namespace
}  // namespace alphacut::e2e
