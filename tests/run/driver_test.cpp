// Run driver against stage doubles: check order, protocol lines, errors and release order.
#include "run/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/interruption.h"
#include "stage_doubles.h"

namespace alphacut {
namespace {

using std::chrono::milliseconds;
using testing::FrameStep;
using testing::Scenario;
using testing::SteppingClock;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

MediaTimestamp ts(int64_t ticks, int32_t timescale) {
  return MediaTimestamp::create(ticks, timescale).value();
}

struct ExtensionCase {
  std::string path;
  std::string error;  // empty: passes
};

TEST(ValidateVideoExtension, Table) {
  const std::string none = "input path must have a video extension";
  const auto unsupported = [](const std::string& ext) {
    return "input path extension ." + ext +
           " is not supported; this version accepts video files only (.mp4, .mov)";
  };
  const ExtensionCase cases[] = {
      {"clip.mp4", ""},
      {"CLIP.MP4", ""},
      {"clip.Mov", ""},
      {"dir/clip.mov", ""},
      {"dir\\clip.mP4", ""},
      {"clip.mp4/", ""},  // trailing separators are ignored
      {"clip.mp4\\\\", ""},
      {"..mp4", ""},  // more than one full stop: the last one counts
      {"a.b.mov", ""},
      {"clip", none},
      {"", none},
      {"/", none},
      {".mp4", none},
      {"dir/.mp4", none},
      {"..", none},
      {"dir/..", none},
      {"clip.mp4/sub", none},
      {"dir.mp4\\clip", none},
      {"clip.\xff", none},
      {"clip.m\xc3", none},
      {"clip.mp4.txt", unsupported("txt")},
      {"clip.", unsupported("")},
      {"clip.MKV", unsupported("mkv")},
      {"clip.M\xC3\x84V", unsupported("m\xC3\x84v")},  // only ASCII letters are lower-cased
      {"clip. mp4", unsupported(" mp4")},
  };
  for (const auto& c : cases) {
    const Status status = validate_video_extension(c.path, "input");
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.path << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.path;
      EXPECT_EQ(status.error().chain(), std::vector<std::string>{c.error}) << c.path;
    }
  }
  EXPECT_EQ(validate_video_extension("clip.", "output").error().message(),
            "output path extension . is not supported; this version accepts video files only "
            "(.mp4, .mov)");
}

// With --allow-matroska an input may also end in .mkv or .webm; every other refusal names them.
TEST(ValidateVideoExtension, MatroskaOnlyWhenAllowed) {
  const std::string also = "this version accepts video files only (.mp4, .mov, .mkv, .webm)";
  const ExtensionCase cases[] = {
      {"clip.mkv", ""},
      {"dir/CLIP.WEBM", ""},
      {"clip.mp4", ""},
      {"clip.mka", "input path extension .mka is not supported; " + also},
      {"clip.mkv.txt", "input path extension .txt is not supported; " + also},
      {"clip", "input path must have a video extension"},
  };
  for (const auto& c : cases) {
    const Status status = validate_video_extension(c.path, "input", true);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.path << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.path;
      EXPECT_EQ(status.error().message(), c.error) << c.path;
    }
  }
  for (const char* path : {"clip.mkv", "clip.webm"}) {
    EXPECT_FALSE(validate_video_extension(path, "input")) << path;
  }
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "folder.mp4");
    std::ofstream(input_, std::ios::app).close();
    args_.input = input_;
    args_.output = (dir_ / "out.mp4").string();
    args_.model_path = "model.onnx";
  }

  Status run_scenario(Scenario& s, milliseconds step = milliseconds(100)) {
    SteppingClock clock(step);
    return run(args_, s.stages(), s.console, clock);
  }

  std::vector<std::string> info_lines() const {
    return {"INFO: Version 0.1.3 Arch x86_64", "INFO: Using ONNX engine from model \"model.onnx\"",
            "INFO: Generating segmentation mask for file \"" + args_.input + "\"",
            "INFO: Writing output file \"" + args_.output + "\""};
  }

  std::vector<std::string> with_info(std::vector<std::string> more) const {
    auto lines = info_lines();
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }

  std::filesystem::path dir_ = std::filesystem::path(ALPHACUT_FIXTURE_DIR) / "driver_run";
  std::string input_ = (dir_ / "in.mp4").string();
  Args args_;
};

TEST_F(RunTest, SuccessfulRunWritesProtocolAndReleasesAfterDone) {
  Scenario s;
  s.duration = ts(3, 30);
  s.frames = {{0, 30}, {1, 30}, {2, 30}};
  ASSERT_TRUE(run_scenario(s));
  EXPECT_EQ(lines_of(s.console.str()),
            with_info({"PROGRESS: 0.00/0.10 0", "PROGRESS: 0.10/0.10 3", "DONE"}));
  const std::vector<std::string> events = {
      "detect model.onnx",
      "open " + input_ + " none",
      "duration",
      "create_encoder " + args_.output,
      "set_end_time 3/30",
      "create_engine model.onnx 0.25",
      // The first frame goes through alone; after it, the frame after the one the engine works
      // on is decoded while it does, and the one before it written.
      "next_frame",
      "process_frame 0/30",
      "write_frame 0/30",
      "next_frame",
      "next_frame",
      "process_frame 1/30",
      "write_frame 1/30",
      "next_frame",
      "process_frame 2/30",
      "write_frame 2/30",
      "finalize",
      "~engine after DONE",
      "~encoder after DONE",
      "~decoder after DONE",
  };
  EXPECT_EQ(s.events, events);
}

// An engine that prefetches hears of each frame one call before the call that runs the frame
// before it; the decoder reads one frame further ahead, and a decode failure still comes only after
// every frame before it is written.
TEST_F(RunTest, PrefetchingEngineHearsOfEachFrameOneCallAhead) {
  struct Case {
    const char* name;
    std::vector<FrameStep> frames;
    int process_fail_at;
    std::vector<std::string> chain;   // empty: the run succeeds
    std::vector<std::string> engine;  // the engine's calls, in order
    size_t written;
    size_t decodes;
  };
  const FrameStep bad = {{}, {}, {"decode failed", "bad sample"}};
  const std::vector<Case> cases = {
      {"four frames",
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}},
       0,
       {},
       {"process_frame 0/1", "prefetch 2/1", "process_frame 1/1", "prefetch 3/1",
        "process_frame 2/1", "process_frame 3/1"},
       4,
       5},
      {"decode fails at the fourth frame",
       {{0, 1}, {1, 1}, {2, 1}, bad},
       0,
       {"decode failed", "bad sample"},
       {"process_frame 0/1", "prefetch 2/1", "process_frame 1/1", "process_frame 2/1"},
       3,
       4},
      {"decode fails at the third frame",
       {{0, 1}, {1, 1}, bad},
       0,
       {"decode failed", "bad sample"},
       {"process_frame 0/1", "process_frame 1/1"},
       2,
       3},
      {"second frame fails in the engine",
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}},
       2,
       {"frame step failed"},
       {"process_frame 0/1", "prefetch 2/1", "process_frame 1/1"},
       1,
       4},
  };
  for (const Case& c : cases) {
    Scenario s;
    s.engine_prefetches = true;
    s.engine_waits_for_side_work = false;
    s.frames = c.frames;
    s.process_fail_at = c.process_fail_at;
    const Status status = run_scenario(s);
    ASSERT_EQ(status.has_value(), c.chain.empty()) << c.name;
    if (!status) {
      EXPECT_EQ(status.error().chain(), c.chain) << c.name;
    }
    std::vector<std::string> engine;
    size_t written = 0;
    for (const auto& event : s.events) {
      if (event.starts_with("process_frame") || event.starts_with("prefetch")) {
        engine.push_back(event);
      }
      written += event.starts_with("write_frame");
    }
    EXPECT_EQ(engine, c.engine) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "next_frame"), c.decodes) << c.name;
  }
}

// A cutout run takes the same road with the cutout writer and the engine's planes: the writer's
// notes follow the four INFO lines, and nothing of the mask path is created.
TEST_F(RunTest, CutoutRunUsesTheCutoutWriterAndTheEnginesPlanes) {
  Scenario s;
  s.duration = ts(2, 30);
  s.frames = {{0, 30}, {1, 30}};
  s.cutout_notes = {
      "audio track 2 (opus) re-encoded as aac: a .mov file holds AAC, ALAC, MP3 or PCM only"};
  args_.output = (dir_ / "out.webm").string();  // the parser matched it to the kind
  args_.output_kind = OutputKind::Cutout;
  ASSERT_TRUE(run_scenario(s));
  EXPECT_EQ(lines_of(s.console.str()),
            with_info({"INFO: " + s.cutout_notes[0], "PROGRESS: 0.00/0.07 0",
                       "PROGRESS: 0.07/0.07 2", "DONE"}));
  const std::vector<std::string> events = {
      "detect model.onnx",
      "open " + input_ + " none",
      "duration",
      "create_cutout_encoder " + args_.output + " from " + input_,
      "set_end_time 2/30",
      "create_engine model.onnx 0.25 with foreground",
      "next_frame",
      "process_cutout 0/30",
      "write_cutout 0/30 2x1",
      "next_frame",
      "next_frame",
      "process_cutout 1/30",
      "write_cutout 1/30 2x1",
      "finalize",
      "~engine after DONE",
      "~cutout_encoder after DONE",
      "~decoder after DONE",
  };
  EXPECT_EQ(s.events, events);
}

TEST_F(RunTest, CutoutWriterErrorsTakeTheEncoderContext) {
  for (const OutputKind kind : {OutputKind::Cutout, OutputKind::Composite}) {
    Scenario s;
    s.frames = {{0, 30}};
    s.encoder_error = {"failed to read background image x.png",
                       "The system cannot find the file specified. (0x80070002)"};
    args_.output = (dir_ / "out.mp4").string();
    args_.output_kind = kind;
    const Status status = run_scenario(s);
    ASSERT_FALSE(status);
    const std::vector<std::string> chain = {"failed to create video encoder for " + args_.output,
                                            s.encoder_error[0], s.encoder_error[1]};
    EXPECT_EQ(status.error().chain(), chain);
    EXPECT_EQ(s.events.back(), "~decoder");
    EXPECT_EQ(lines_of(s.console.str()), with_info({}));  // before the first frame
  }
}

// A composite run is a cutout run whose writer is given the background: the same engine planes,
// the same order of calls.
TEST_F(RunTest, CompositeRunHandsTheBackgroundToItsWriter) {
  const std::pair<BackgroundChoice, std::string> cases[] = {
      {BackgroundChoice{}, "0,255,0"},
      {BackgroundChoice{1, 2, 3, ""}, "1,2,3"},
      {BackgroundChoice{0, 255, 0, "sky.png"}, "sky.png"},
  };
  for (const auto& [background, shown] : cases) {
    Scenario s;
    s.frames = {{0, 30}};
    args_.output = (dir_ / "out.mp4").string();
    args_.output_kind = OutputKind::Composite;
    args_.background = background;
    ASSERT_TRUE(run_scenario(s));
    const std::vector<std::string> events = {
        "detect model.onnx",
        "open " + input_ + " none",
        "duration",
        "create_composite_encoder " + args_.output + " from " + input_ + " over " + shown,
        "set_end_time none",
        "create_engine model.onnx 0.25 with foreground",
        "next_frame",
        "process_cutout 0/30",
        "write_cutout 0/30 2x1",
        "next_frame",
        "finalize",
        "~engine after DONE",
        "~cutout_encoder after DONE",
        "~decoder after DONE",
    };
    EXPECT_EQ(s.events, events);
  }
}

TEST_F(RunTest, PassesArgumentsThroughUnchanged) {
  Scenario s;
  s.frames = {{0, 1}};
  args_.max_dimension = 720;
  args_.downsample_ratio = 2.0f;  // the engine, not the driver, judges the ratio
  args_.model_path = "m\xff.onnx";
  ASSERT_TRUE(run_scenario(s));
  EXPECT_EQ(s.events[0], "detect m\xff.onnx");
  EXPECT_EQ(s.events[1], "open " + input_ + " 720");
  EXPECT_EQ(s.events[5], "create_engine m\xff.onnx 2");
  // Shown with the invalid byte replaced, passed on as typed.
  EXPECT_EQ(lines_of(s.console.str())[1],
            "INFO: Using ONNX engine from model \"m\xEF\xBF\xBD.onnx\"");
}

// The engine sizes its threads by the frames to come, where the decoder knows them at open.
TEST_F(RunTest, TheDecodersFrameSizeReachesTheEngine) {
  Scenario s;
  s.frames = {{0, 1}};
  s.frame_size = FrameSize{3840, 2160};
  ASSERT_TRUE(run_scenario(s));
  EXPECT_EQ(s.events[5], "create_engine model.onnx 0.25 for 3840x2160");
}

TEST_F(RunTest, AutomaticRatioReachesTheEngineAndChangesNoConsoleLine) {
  Scenario fixed;
  fixed.frames = {{0, 1}};
  ASSERT_TRUE(run_scenario(fixed));
  Scenario automatic;
  automatic.frames = {{0, 1}};
  args_.downsample_ratio_auto = true;
  ASSERT_TRUE(run_scenario(automatic));
  EXPECT_EQ(automatic.events[5], "create_engine model.onnx auto");
  EXPECT_EQ(automatic.console.str(), fixed.console.str());
}

TEST_F(RunTest, ProgressUsesDecodedTimesAndTheOneSecondRule) {
  Scenario s;
  s.duration = ts(10, 1);
  for (int64_t t = 0; t < 10; ++t) s.frames.push_back({t, 1});
  s.mask_tick_offset = 100;  // masks carry other times; progress follows the decoded frames
  ASSERT_TRUE(run_scenario(s, milliseconds(400)));
  // Clock readings: begin at 0 ms, frame n at n * 400 ms.
  EXPECT_EQ(lines_of(s.console.str()),
            with_info({"PROGRESS: 0.00/10.00 0", "PROGRESS: 2.00/10.00 3", "PROGRESS: 5.00/10.00 6",
                       "PROGRESS: 8.00/10.00 9", "PROGRESS: 10.00/10.00 10", "DONE"}));
  // The encoder gets the mask as the engine made it.
  EXPECT_NE(std::find(s.events.begin(), s.events.end(), "write_frame 100/1"), s.events.end());
}

TEST_F(RunTest, UnknownDurationShowsNaNAndTheLastFrameTime) {
  Scenario s;
  s.frames = {{0, 1000}, {1500, 1000}, {2250, 1000}};
  ASSERT_TRUE(run_scenario(s, milliseconds(600)));
  EXPECT_EQ(lines_of(s.console.str()), with_info({"PROGRESS: 0.00/NaN 0", "PROGRESS: 1.50/NaN 2",
                                                  "PROGRESS: 2.25/NaN 3", "DONE"}));
  EXPECT_EQ(s.events[4], "set_end_time none");
}

TEST_F(RunTest, TinyTotalLeavesOutTheFinalLine) {
  Scenario s;
  s.duration = ts(4, 1000);
  s.frames = {{0, 1000}, {2, 1000}};
  ASSERT_TRUE(run_scenario(s));
  EXPECT_EQ(lines_of(s.console.str()), with_info({"PROGRESS: 0.00/0.00 0", "DONE"}));
}

TEST_F(RunTest, FramesOutsideTheTotalAreClamped) {
  Scenario s;
  s.duration = ts(2, 1);
  s.frames = {{-3, 1}, {7, 1}};
  ASSERT_TRUE(run_scenario(s, milliseconds(1000)));
  EXPECT_EQ(lines_of(s.console.str()), with_info({"PROGRESS: 0.00/2.00 0", "PROGRESS: 0.00/2.00 1",
                                                  "PROGRESS: 2.00/2.00 2", "DONE"}));
}

struct ValidationCase {
  std::string input, output;
  std::optional<uint32_t> max_dimension;
  std::string message;
};

// The events of kind `prefix`, in order.
std::vector<std::string> events_of(const Scenario& s, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& event : s.events) {
    if (event.starts_with(prefix)) found.push_back(event);
  }
  return found;
}

std::vector<FrameStep> frames_at_25(int count, int first = 0) {
  std::vector<FrameStep> frames;
  for (int i = first; i < first + count; ++i) frames.push_back({i, 25});
  return frames;
}

// A part of the clip: the decoder is asked to seek well before the start, the second before the
// start goes through the engine unwritten, and the written frames start at 0 with their spacing.
TEST_F(RunTest, PartOfTheClipWarmsTheModelAndRebasesTheWrittenFrames) {
  Scenario s;
  s.engine_waits_for_side_work = false;
  s.duration = ts(75, 25);
  s.frames = frames_at_25(75);
  args_.start_ns = 2'400'000'000;
  args_.duration_ns = 400'000'000;
  ASSERT_TRUE(run_scenario(s));
  EXPECT_EQ(events_of(s, "seek"), std::vector<std::string>{"seek 400000000/1000000000"});
  const std::vector<std::string> processed = events_of(s, "process_frame");
  // 1.4 s to 2.36 s warm the model (25 frames), 2.4 s to 2.76 s are written (10 frames).
  ASSERT_EQ(processed.size(), 35u);
  EXPECT_EQ(processed.front(), "process_frame 35/25");
  EXPECT_EQ(processed[25], "process_frame 0/25");
  std::vector<std::string> written;
  for (int i = 0; i < 10; ++i) written.push_back("write_frame " + std::to_string(i) + "/25");
  EXPECT_EQ(events_of(s, "write_frame"), written);
  // The end time goes to the encoder after the warm-up, before the first write.
  const std::string end_time = "set_end_time 400000000/1000000000";
  EXPECT_EQ(events_of(s, "set_end_time"), std::vector<std::string>{end_time});
  const auto end_event = std::ranges::find(s.events, end_time);
  EXPECT_LT(std::ranges::find(s.events, "process_frame 59/25"), end_event);
  EXPECT_LT(end_event, std::ranges::find(s.events, "write_frame 0/25"));
  // Nothing after the first frame past the range is decoded.
  EXPECT_EQ(events_of(s, "next_frame").size(), 71u);
  const auto lines = lines_of(s.console.str());
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[4], "PROGRESS: 0.00/0.40 0");
  EXPECT_EQ(lines[lines.size() - 2], "PROGRESS: 0.40/0.40 10");
  EXPECT_EQ(lines.back(), "DONE");
}

// Piece 2 of 3 of nine frames, three a second: the three frames before it warm the model, its
// own three are written with their own times, and it ends where the next piece begins.
TEST_F(RunTest, PieceWarmsOnTheSecondBeforeItAndEndsWhereTheNextBegins) {
  Scenario s;
  s.engine_waits_for_side_work = false;
  s.duration = ts(9, 3);
  for (int i = 0; i < 9; ++i) s.frames.push_back({i, 3});
  s.frame_count = 9;
  args_.model_path = input_;  // a file to identify
  args_.segment = Segment{2, 3};
  ASSERT_TRUE(run_scenario(s));
  EXPECT_EQ(
      events_of(s, "process_frame"),
      (std::vector<std::string>{"process_frame 0/3", "process_frame 1/3", "process_frame 2/3",
                                "process_frame 3/3", "process_frame 4/3", "process_frame 5/3"}));
  EXPECT_EQ(events_of(s, "write_frame"),
            (std::vector<std::string>{"write_frame 3/3", "write_frame 4/3", "write_frame 5/3"}));
  EXPECT_EQ(events_of(s, "mark_as_piece"),
            std::vector<std::string>{"mark_as_piece alphacut piece 2/3"});
  // One end time, the next piece's first frame, set before the last frame is finished.
  EXPECT_EQ(events_of(s, "set_end_time"), std::vector<std::string>{"set_end_time 6/3"});
  EXPECT_LT(std::ranges::find(s.events, "set_end_time 6/3"),
            std::ranges::find(s.events, "finalize"));
  EXPECT_EQ(events_of(s, "next_frame").size(), 7u);  // up to the next piece's first frame
}

// Nine frames, three a second, in three pieces: each piece's progress runs over its own second,
// whether it is a piece of the whole input or of a part that starts at 1 s; a piece's closing line
// is written although the last shown value already equals its length.
TEST_F(RunTest, PieceProgressRunsOverThePiecesOwnSpan) {
  struct Case {
    Segment segment;
    std::optional<int64_t> start_ns;
    std::optional<MediaTimestamp> duration;
    std::string total;
  };
  const std::optional<MediaTimestamp> unknown;
  const Case cases[] = {
      {{1, 3}, {}, ts(9, 3), "1.00"},
      {{2, 3}, {}, ts(9, 3), "1.00"},
      {{3, 3}, {}, ts(9, 3), "1.00"},
      {{3, 3}, {}, unknown, "NaN"},
      {{1, 2}, 1'000'000'000, ts(9, 3), "1.00"},
      {{2, 2}, 1'000'000'000, ts(9, 3), "1.00"},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.segment.index) + "/" +
                             std::to_string(c.segment.count) + (c.start_ns ? " of a part" : "");
    Scenario s;
    s.engine_waits_for_side_work = false;
    s.duration = c.duration;
    for (int i = 0; i < 9; ++i) s.frames.push_back({i, 3});
    s.frame_count = 9;
    args_.model_path = input_;
    args_.segment = c.segment;
    args_.start_ns = c.start_ns;
    ASSERT_TRUE(run_scenario(s, milliseconds(1000))) << name;
    std::vector<std::string> progress;
    for (const std::string& line : lines_of(s.console.str())) {
      if (line.starts_with("PROGRESS")) progress.push_back(line);
    }
    // Every written frame one second after the one before: a line each, then the closing line.
    const std::string closing = c.total == "NaN" ? "0.67" : c.total;
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "PROGRESS: 0.00/" + c.total + " 0", "PROGRESS: 0.00/" + c.total + " 1",
                            "PROGRESS: 0.33/" + c.total + " 2", "PROGRESS: 0.67/" + c.total + " 3",
                            "PROGRESS: " + closing + "/" + c.total + " 3"}))
        << name;
  }
}

// Fewer frames than pieces, or no count at all: the run fails before any output exists.
TEST_F(RunTest, PieceThatCannotBeFoundFailsBeforeTheEncoder) {
  args_.model_path = input_;
  args_.segment = Segment{1, 3};
  const struct {
    std::optional<uint64_t> count;
    std::vector<std::string> chain;
  } cases[] = {
      {2, {"cannot split 2 frame(s) into 3 pieces"}},
      {std::nullopt,
       {"failed to count the frames of " + input_, "the container states no video frames"}},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.frame_count = c.count;
    s.frames = {{0, 25}, {1, 25}};
    const Status status = run_scenario(s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chain(), c.chain);
    EXPECT_TRUE(events_of(s, "create_encoder").empty());
  }
}

TEST_F(RunTest, PartOfTheClipRules) {
  struct Case {
    const char* name;
    std::optional<int64_t> start_ns, duration_ns;
    std::optional<MediaTimestamp> duration;
    int frame_count;
    int first_frame;
    std::string first_written, last_written, end_time;
    size_t warm_up;
  };
  const std::optional<MediaTimestamp> none;
  // clang-format off
  const Case cases[] = {
      // Near the beginning the warm-up has only the frames there are, and no seek is needed.
      {"start near the beginning", 200'000'000, {}, ts(10, 25), 10, 0,
       "write_frame 0/25", "write_frame 4/25", "set_end_time 5/25", 5},
      // Between two frames: the first frame after the start is written at 0.
      {"start between frames", 210'000'000, {}, ts(10, 25), 10, 0,
       "write_frame 0/25", "write_frame 3/25", "set_end_time 4/25", 6},
      // A duration past the end ends at the end.
      {"duration past the end", 0, 60'000'000'000, ts(10, 25), 10, 0,
       "write_frame 0/25", "write_frame 9/25", "set_end_time 10/25", 0},
      {"duration only", {}, 100'000'000, ts(10, 25), 10, 0,
       "write_frame 0/25", "write_frame 2/25", "set_end_time 100000000/1000000000", 0},
      // Without a known length the range has an end only when it has a duration.
      {"unknown length", 200'000'000, {}, none, 10, 0,
       "write_frame 0/25", "write_frame 4/25", "set_end_time none", 5},
      // Times count from the input's first frame, here at 1.6 s, and its duration is a length.
      {"late first frame", 200'000'000, {}, ts(10, 25), 10, 40,
       "write_frame 0/25", "write_frame 4/25", "set_end_time 5/25", 5},
  };
  // clang-format on
  for (const auto& c : cases) {
    Scenario s;
    s.engine_waits_for_side_work = false;
    s.duration = c.duration;
    s.frames = frames_at_25(c.frame_count, c.first_frame);
    args_.start_ns = c.start_ns;
    args_.duration_ns = c.duration_ns;
    ASSERT_TRUE(run_scenario(s)) << c.name;
    const auto written = events_of(s, "write_frame");
    ASSERT_FALSE(written.empty()) << c.name;
    EXPECT_EQ(written.front(), c.first_written) << c.name;
    EXPECT_EQ(written.back(), c.last_written) << c.name;
    EXPECT_EQ(events_of(s, "set_end_time"), std::vector<std::string>{c.end_time}) << c.name;
    EXPECT_EQ(events_of(s, "process_frame").size(), c.warm_up + written.size()) << c.name;
    EXPECT_TRUE(events_of(s, "seek").empty()) << c.name;
  }
}

// A cutout or composite of a part is told, after the warm-up and before its first frame, where
// the part begins in the input and how long it is, so that its sound is cut to the pictures.
TEST_F(RunTest, PartOfTheClipTrimsTheSoundOfACutoutOrComposite) {
  struct Case {
    OutputKind kind;
    std::optional<int64_t> duration_ns;
    std::optional<MediaTimestamp> duration;
    std::string trim;
  };
  const std::optional<MediaTimestamp> none;
  const Case cases[] = {
      // The input's first frame is at 1.6 s; the part begins 0.2 s later, at frame 45 of 25.
      {OutputKind::Cutout, {}, ts(10, 25), "trim_sound 45/25 5/25"},
      {OutputKind::Composite, 100'000'000, ts(10, 25), "trim_sound 45/25 100000000/1000000000"},
      {OutputKind::Cutout, {}, none, "trim_sound 45/25 none"},
  };
  for (const Case& c : cases) {
    Scenario s;
    s.engine_waits_for_side_work = false;
    s.duration = c.duration;
    s.frames = frames_at_25(10, 40);
    args_.output = (dir_ / "out.mp4").string();
    args_.output_kind = c.kind;
    args_.start_ns = 200'000'000;
    args_.duration_ns = c.duration_ns;
    ASSERT_TRUE(run_scenario(s)) << c.trim;
    EXPECT_EQ(events_of(s, "trim_sound"), std::vector<std::string>{c.trim});
    const auto trim = std::ranges::find(s.events, c.trim);
    EXPECT_LT(std::ranges::find(s.events, "process_cutout 44/25"), trim);
    EXPECT_LT(trim, std::ranges::find(s.events, "write_cutout 0/25 2x1"));
  }
}

// A start at or past the end fails in the usual form with the clip's length: before the encoder
// exists when the length is known, and once the frames have run out when it is not.
TEST_F(RunTest, StartAtOrPastTheEndFails) {
  args_.start_ns = 3'000'000'000;
  {
    Scenario s;
    s.engine_waits_for_side_work = false;
    s.duration = ts(3, 1);
    s.frames = frames_at_25(75);
    const Status status = run_scenario(s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chain(),
              std::vector<std::string>{"--start 3 is at or past the end of the input, which is "
                                       "3.00 seconds long"});
    EXPECT_TRUE(events_of(s, "create_encoder").empty());
    EXPECT_TRUE(events_of(s, "next_frame").empty());
  }
  {
    Scenario s;
    s.engine_waits_for_side_work = false;
    s.frames = frames_at_25(50);
    const Status status = run_scenario(s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "--start 3 is past the input's last frame, at 1.96 seconds");
    EXPECT_TRUE(events_of(s, "write_frame").empty());
    EXPECT_EQ(lines_of(s.console.str()), info_lines());
  }
  {
    // A length that ends after the last frame: the last frame is named with the length.
    Scenario s;
    s.engine_waits_for_side_work = false;
    s.duration = ts(4, 1);
    s.frames = frames_at_25(50);
    const Status status = run_scenario(s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "--start 3 is past the input's last frame, at 1.96 seconds; the input is 4.00 "
              "seconds long");
  }
  {
    // A range between two frames holds none.
    Scenario s;
    s.engine_waits_for_side_work = false;
    s.frames = {{0, 1}, {2, 1}};
    args_.start_ns = 500'000'000;
    args_.duration_ns = 1'000'000'000;
    const Status status = run_scenario(s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "no frame of the input falls between 0.5 and 1.5 seconds");
  }
}

// Messages quote a time in the form it was typed ("1:5", "65s", "3."); a plain number of seconds
// keeps the form the messages always gave it ("65.000" as 65).
TEST_F(RunTest, MessagesQuoteTimesAsTyped) {
  struct Case {
    TypedPart typed;
    int64_t start_ns;
    std::optional<int64_t> duration_ns;
    std::string message;
  };
  const std::string past_end = " is at or past the end of the input, which is 3.00 seconds long";
  const Case cases[] = {
      {{"65", "", ""}, 65'000'000'000, {}, "--start 65" + past_end},
      {{"65.000", "", ""}, 65'000'000'000, {}, "--start 65" + past_end},
      {{"1:5", "", ""}, 65'000'000'000, {}, "--start 1:5" + past_end},
      {{"65s", "", ""}, 65'000'000'000, {}, "--start 65s" + past_end},
      {{"3.", "", ""}, 3'000'000'000, {}, "--start 3." + past_end},
      // Between two frames, at 0 and 2 seconds.
      {{"0.5", "--to", "1.5"},
       500'000'000,
       1'000'000'000,
       "no frame of the input falls between 0.5 and 1.5 seconds"},
      {{".5", "--duration", "1s"},
       500'000'000,
       1'000'000'000,
       "no frame of the input falls between 0.5 and 1.5 seconds"},
      {{"500ms", "--to", "1.5"},
       500'000'000,
       1'000'000'000,
       "no frame of the input falls in the part --start 500ms --to 1.5"},
      {{"0:00.5", "--duration", "1"},
       500'000'000,
       1'000'000'000,
       "no frame of the input falls in the part --start 0:00.5 --duration 1"},
  };
  for (const Case& c : cases) {
    Scenario s;
    s.engine_waits_for_side_work = false;
    s.duration = ts(3, 1);
    s.frames = {{0, 1}, {2, 1}};
    args_.start_ns = c.start_ns;
    args_.duration_ns = c.duration_ns;
    args_.part_as_typed = c.typed;
    const Status status = run_scenario(s);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().chain(), std::vector<std::string>{c.message});
  }
}

// --no-overwrite refuses a name that is taken (a file, a directory, a dangling link) before the
// model is looked at or anything is announced; a free name runs as usual.
TEST_F(RunTest, NoOverwriteRefusesATakenOutputBeforeAnythingIsLoaded) {
  std::ofstream(dir_ / "taken.mp4").close();
  std::filesystem::remove(dir_ / "dangling.mp4");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling.mp4");
  args_.no_overwrite = true;
  for (const char* name : {"taken.mp4", "folder.mp4", "dangling.mp4"}) {
    Scenario s;
    args_.output = (dir_ / name).string();
    const Status status = run_scenario(s);
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().chain(),
              std::vector<std::string>{"output file already exists and --no-overwrite was given: " +
                                       args_.output});
    EXPECT_EQ(s.console.str(), "") << name;
    EXPECT_TRUE(s.events.empty()) << name;
  }
  Scenario s;
  s.frames = {{0, 1}};
  args_.output = (dir_ / "free.mp4").string();
  EXPECT_TRUE(run_scenario(s));
  EXPECT_EQ(lines_of(s.console.str()).back(), "DONE");
}

// --quiet leaves out every INFO and PROGRESS line, the writer's notes included, and keeps DONE; a
// failed run writes nothing here (its report is the caller's).
TEST_F(RunTest, QuietWritesOnlyDone) {
  args_.quiet = true;
  {
    Scenario s;
    s.duration = ts(2, 30);
    s.frames = {{0, 30}, {1, 30}};
    s.cutout_notes = {"audio track 1 (aac) left out: it does not decode"};
    args_.output = (dir_ / "out.mov").string();
    args_.output_kind = OutputKind::Cutout;
    ASSERT_TRUE(run_scenario(s));
    EXPECT_EQ(s.console.str(), "DONE\n");
  }
  {
    Scenario s;
    s.duration = ts(2, 30);
    const Status status = run_scenario(s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "input video did not produce any frames");
    EXPECT_EQ(s.console.str(), "");
  }
}

// "--check" goes as far as a run goes before its first frame and no further: where the run fails
// there, the check fails with the same chain; otherwise it says so in one line. Either way no
// writer exists, no frame is read and the engine goes before the decoder.
TEST_F(RunTest, CheckFailsWhereTheRunWouldAndCreatesNoWriter) {
  struct Case {
    const char* name;
    void (*script)(Scenario&, Args&);
  };
  const Case cases[] = {
      {"whole clip", [](Scenario&, Args&) {}},
      {"cutout", [](Scenario&, Args& a) { a.output_kind = OutputKind::Cutout; }},
      {"part", [](Scenario&, Args& a) { a.start_ns = 1'000'000'000; }},
      {"piece of a part",
       [](Scenario&, Args& a) {
         a.start_ns = 1'000'000'000;
         a.segment = Segment{3, 3};
       }},
      {"decoder", [](Scenario& s, Args&) { s.open_error = {"cannot read container"}; }},
      {"model", [](Scenario& s, Args&) { s.engine_error = {"model does not load"}; }},
      {"start past the end", [](Scenario&, Args& a) { a.start_ns = 2'000'000'000; }},
      {"more pieces than frames",
       [](Scenario&, Args& a) {
         a.segment = Segment{1, 51};
       }},
      {"frames not counted",
       [](Scenario& s, Args& a) {
         s.frame_count.reset();
         a.segment = Segment{1, 2};
       }},
  };
  args_.model_path = input_;  // a file to identify
  const std::string passed = "INFO: Check passed for input \"" + input_ + "\" with model \"" +
                             input_ + "\"; nothing was written\n";
  for (const auto& c : cases) {
    Args plain = args_;
    Scenario running, checking;
    for (Scenario* s : {&running, &checking}) {
      s->engine_waits_for_side_work = false;
      s->duration = ts(2, 1);
      s->frames = frames_at_25(50);
      s->frame_count = 50;
    }
    c.script(running, plain);
    Args checked = plain;
    checked.check = true;
    c.script(checking, checked);
    SteppingClock clock(milliseconds(100));
    const Status run_status = run(plain, running.stages(), running.console, clock);
    const Status check_status = run(checked, checking.stages(), checking.console, clock);
    if (run_status) {
      ASSERT_TRUE(check_status) << c.name << ": " << check_status.error().message();
      EXPECT_EQ(checking.console.str(), passed) << c.name;
      EXPECT_EQ(events_of(checking, "create_engine").size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(check_status) << c.name;
      EXPECT_EQ(check_status.error().chain(), run_status.error().chain()) << c.name;
      EXPECT_EQ(checking.console.str(), "") << c.name;
    }
    for (const char* made : {"create_encoder", "create_cutout_encoder", "next_frame", "seek",
                             "process_frame", "process_cutout", "mark_as_piece"}) {
      EXPECT_TRUE(events_of(checking, made).empty()) << c.name << ": " << made;
    }
    const auto engine = std::ranges::find(checking.events, "~engine");
    const auto decoder = std::ranges::find(checking.events, "~decoder");
    if (engine != checking.events.end()) {
      EXPECT_LT(engine, decoder) << c.name;
    }
  }
}

TEST_F(RunTest, ValidationFailsBeforeAnythingIsAnnouncedOrCreated) {
  const std::string missing = (dir_ / "missing.mp4").string();
  const ValidationCase cases[] = {
      {"in.avi",
       "out.txt",
       {},
       "input path extension .avi is not supported; this version "
       "accepts video files only (.mp4, .mov)"},
      {missing, "out", {}, "output path must have a video extension"},
      {missing, "out.mp4", 0u, "input file does not exist: " + missing},
      {missing + "\xff.mp4",
       "out.mp4",
       {},
       "input file does not exist: " + missing + "\xEF\xBF\xBD.mp4"},
      // A path with an embedded NUL names no file, whatever its prefix names; the NUL is shown.
      {std::string("in\0x.mp4", 8), "out.mp4", {}, "input file does not exist: in\\u{0}x.mp4"},
      {input_, "out.mp4", 0u, "--max-dimension must be greater than zero when provided"},
  };
  for (const auto& c : cases) {
    Scenario s;
    args_.input = c.input;
    args_.output = c.output;
    args_.max_dimension = c.max_dimension;
    const Status status = run_scenario(s);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().chain(), std::vector<std::string>{c.message});
    EXPECT_EQ(s.console.str(), "") << c.message;
    EXPECT_TRUE(s.events.empty()) << c.message;
  }
}

// The output's folder is checked among the cheap checks: before the model is looked at and before
// anything is announced, with the wiring's own error unchanged.
TEST_F(RunTest, OutputFolderCheckComesBeforeTheModelAndTheAnnouncement) {
  Scenario s;
  s.frames = {{0, 1}};
  Stages stages = s.stages();
  std::vector<std::string> checked;
  stages.check_output_folder = [&](const std::string& output) -> Status {
    checked.push_back(output);
    return fail(Error("No such file or directory").with_context("cannot write " + output));
  };
  SteppingClock clock(milliseconds(100));
  const Status status = run(args_, stages, s.console, clock);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), (std::vector<std::string>{"cannot write " + args_.output,
                                                              "No such file or directory"}));
  EXPECT_EQ(checked, std::vector<std::string>{args_.output});
  EXPECT_EQ(s.console.str(), "");
  EXPECT_TRUE(s.events.empty());

  stages.check_output_folder = [](const std::string&) -> Status { return {}; };
  EXPECT_TRUE(run(args_, stages, s.console, clock));
}

// A signal noted while frames stream stops the frame loop with "interrupted", before the next
// frame: nothing more is written and the output is never finalized.
TEST_F(RunTest, InterruptionStopsTheFrameLoopWithoutFinalizing) {
  Scenario s;
  s.frames = {{0, 25}, {1, 25}, {2, 25}, {3, 25}};
  note_interruption_for_testing(SIGINT);
  const Status status = run_scenario(s);
  note_interruption_for_testing(0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), std::vector<std::string>{"interrupted"});
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "finalize"), 0);
  // The first frame passes before the loop looks; no other one is written.
  EXPECT_EQ(std::count_if(s.events.begin(), s.events.end(),
                          [](const std::string& e) { return e.starts_with("write_frame"); }),
            1);
  EXPECT_EQ(s.console.str().find("DONE"), std::string::npos);
}

TEST_F(RunTest, DirectoryPassesTheExistenceCheck) {
  Scenario s;
  s.frames = {{0, 1}};
  args_.input = (dir_ / "folder.mp4").string();
  EXPECT_TRUE(run_scenario(s));
}

TEST_F(RunTest, ModelDetectionErrorIsPassedOnUnchanged) {
  Scenario s;
  s.detect_error = {"failed to open model file model.onnx",
                    "No such file or directory (os error 2)"};
  const Status status = run_scenario(s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), s.detect_error);
  EXPECT_EQ(s.console.str(), "");
  EXPECT_EQ(s.events, std::vector<std::string>{"detect model.onnx"});
}

struct FailureCase {
  std::string name;
  void (*script)(Scenario&);
  std::vector<std::string> chain;        // expected error chain; {OUT}, {IN} filled in below
  std::vector<std::string> progress;     // expected console lines after the INFO lines
  std::vector<std::string> last_events;  // expected tail of the event log
};

TEST_F(RunTest, FailuresAtEveryStepReleaseWhatExistsInReverseOrder) {
  const std::vector<FailureCase> cases = {
      {"decoder open",
       [](Scenario& s) { s.open_error = {"cannot read container"}; },
       {"failed to open video decoder for {IN}", "cannot read container"},
       {},
       {"detect model.onnx", "open {IN} none"}},
      {"decoder factory without object",
       [](Scenario& s) { s.null_decoder = true; },
       {"failed to open video decoder for {IN}", "video decoder was not created"},
       {},
       {"detect model.onnx", "open {IN} none"}},
      {"encoder create",
       [](Scenario& s) {
         s.encoder_error = {"sink writer refused", "Access is denied (0x80070005)"};
       },
       {"failed to create video encoder for {OUT}", "sink writer refused",
        "Access is denied (0x80070005)"},
       {},
       {"create_encoder {OUT}", "~decoder"}},
      {"end time",
       [](Scenario& s) { s.end_time_error = {"end time overflowed"}; },
       {"end time overflowed"},
       {},
       {"set_end_time none", "~encoder", "~decoder"}},
      {"engine create (Metal)",
       [](Scenario& s) {
         s.kind = EngineKind::Metal;
         s.engine_error = {"Metal models are not supported"};
       },
       {"failed to initialize segmentation engine for model.onnx",
        "Metal models are not supported"},
       {},
       {"create_engine model.onnx 0.25", "~encoder", "~decoder"}},
      {"no frames",
       [](Scenario&) {},
       {"input video did not produce any frames"},
       {"PROGRESS: 0.00/NaN 0"},
       {"next_frame", "~engine", "~encoder", "~decoder"}},
      {"decode mid-stream",
       [](Scenario& s) {
         s.frames = {{0, 1}, {{}, {}, {"decode failed", "bad sample"}}};
       },
       {"decode failed", "bad sample"},
       {"PROGRESS: 0.00/NaN 0"},
       {"write_frame 0/1", "next_frame", "~engine", "~encoder", "~decoder"}},
      {"decode while the frame before is segmented",
       [](Scenario& s) {
         s.frames = {{0, 1}, {1, 1}, {{}, {}, {"decode failed", "bad sample"}}};
       },
       {"decode failed", "bad sample"},
       {"PROGRESS: 0.00/NaN 0"},
       // The frame before the failed decode is still written, as it was segmented first.
       {"next_frame", "process_frame 1/1", "write_frame 1/1", "~engine", "~encoder", "~decoder"}},
      {"segment",
       [](Scenario& s) {
         s.frames = {{0, 1}, {1, 1}};
         s.process_fail_at = 2;
       },
       {"frame step failed"},
       {"PROGRESS: 0.00/NaN 0"},
       {"process_frame 1/1", "~engine", "~encoder", "~decoder"}},
      {"write",
       [](Scenario& s) {
         s.frames = {{0, 1}};
         s.write_fail_at = 1;
       },
       {"frame step failed"},
       {"PROGRESS: 0.00/NaN 0"},
       {"write_frame 0/1", "~engine", "~encoder", "~decoder"}},
      {"write while the next frame is segmented",
       [](Scenario& s) {
         s.frames = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
         s.write_fail_at = 2;
       },
       {"frame step failed"},
       {"PROGRESS: 0.00/NaN 0"},
       // Nothing is decoded after the failed write, and the frame segmented meanwhile is dropped.
       {"process_frame 1/1", "write_frame 1/1", "process_frame 2/1", "~engine", "~encoder",
        "~decoder"}},
      {"segment while the next decode fails",
       [](Scenario& s) {
         s.frames = {{0, 1}, {1, 1}, {{}, {}, {"decode failed", "bad sample"}}};
         s.process_fail_at = 2;
       },
       {"frame step failed"},  // the segment failure comes first in frame order
       {"PROGRESS: 0.00/NaN 0"},
       {"next_frame", "next_frame", "process_frame 1/1", "~engine", "~encoder", "~decoder"}},
      {"finalize",
       [](Scenario& s) {
         s.frames = {{0, 1}};
         s.finalize_error = {"failed to finalize", "disk full"};
       },
       {"failed to finalize", "disk full"},
       {"PROGRESS: 0.00/NaN 0"},
       {"finalize", "~engine", "~encoder", "~decoder"}},
  };
  const auto fill = [&](std::string text) {
    for (const auto& [key, value] : {std::pair{"{IN}", input_}, std::pair{"{OUT}", args_.output}}) {
      if (auto at = text.find(key); at != std::string::npos)
        text.replace(at, std::string_view(key).size(), value);
    }
    return text;
  };
  for (const auto& c : cases) {
    Scenario s;
    c.script(s);
    const Status status = run_scenario(s, milliseconds(10));
    ASSERT_FALSE(status) << c.name;
    std::vector<std::string> chain;
    for (const auto& m : c.chain) chain.push_back(fill(m));
    EXPECT_EQ(status.error().chain(), chain) << c.name;

    auto expected_lines = info_lines();
    if (s.kind == EngineKind::Metal)
      expected_lines[1] = "INFO: Using Metal engine from model \"model.onnx\"";
    expected_lines.insert(expected_lines.end(), c.progress.begin(), c.progress.end());
    EXPECT_EQ(lines_of(s.console.str()), expected_lines) << c.name;

    ASSERT_GE(s.events.size(), c.last_events.size()) << c.name;
    std::vector<std::string> tail(s.events.end() - static_cast<long>(c.last_events.size()),
                                  s.events.end());
    std::vector<std::string> expected_tail;
    for (const auto& e : c.last_events) expected_tail.push_back(fill(e));
    EXPECT_EQ(tail, expected_tail) << c.name;
    EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "finalize"),
              c.name == "finalize" ? 1 : 0)
        << c.name;
  }
}

}  // namespace
}  // namespace alphacut
