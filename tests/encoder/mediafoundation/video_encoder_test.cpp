// The encoder end to end on real files: H.264 in MP4 read back with ffprobe, exact sample times,
// output path handling, call order rules and what an unfinished run leaves behind.
#include "encoder/mediafoundation/video_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/sample_timing.h"
#include "encoder_fixture.h"
#include "mp4_probe.h"
#include "platform/api/startup.h"
#include "platform/testing/fault_plan.h"

namespace alphacut {
namespace {

using testing_support::mask_frame;
using testing_support::output_path;
using testing_support::probe_mp4;

// Builds an exact time of ticks / timescale seconds, so at(1001, 30000) is 1001/30000 s with no
// rounding until it is converted to 100-ns units.
MediaTimestamp at(int64_t ticks, int32_t timescale) {
  return MediaTimestamp::create(ticks, timescale).value();
}

// Writes frames at `ticks` (over `timescale`) and finalizes; the encoder's errors fail the test.
void write_video(const std::string& path, const std::vector<int64_t>& ticks, int32_t timescale,
                 std::optional<MediaTimestamp> end_time) {
  auto encoder = create_video_encoder(path).value();
  // Given before the first frame. An empty end_time leaves the last frame without a known end, and
  // the encoder then has to choose its duration itself.
  ASSERT_TRUE(encoder->set_end_time(end_time));
  for (size_t i = 0; i < ticks.size(); ++i) {
    // The cast wraps at 256, so frame 7 gets 280 - 256 = 24. The twelve frames of the longest case
    // still get twelve different values.
    const auto written = encoder->write_frame(mask_frame(ticks[i], timescale, uint8_t(i * 40)));
    // A failed ASSERT returns from this helper only, not from the test that called it. The failure
    // is recorded, but the caller goes on and has to check the file for itself.
    ASSERT_TRUE(written) << written.error().joined();
  }
  const auto finished = encoder->finalize();
  ASSERT_TRUE(finished) << finished.error().joined();
}

// One run and what the file must then hold. ticks and end_ticks count in units of 1/timescale s,
// and durations needs an entry for each tick because the test reads both with the same index.
struct TimingCase {
  // Serves as both file name and test name suffix, so it must be unique and use only letters,
  // digits and underscores, as GoogleTest demands.
  const char* label;
  std::vector<int64_t> ticks;
  int32_t timescale;
  std::optional<int64_t> end_ticks;
  std::vector<int64_t> durations;  // 100-ns units
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TimingCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.label;
}

class EncodedFile : public testing::TestWithParam<TimingCase> {};

TEST_P(EncodedFile, StoresEveryFrameAtItsOwnTimeWithoutBPictures) {
  const TimingCase& c = GetParam();
  const std::string path = output_path(std::string(c.label) + ".mp4");
  write_video(path, c.ticks, c.timescale,
              c.end_ticks ? std::optional(at(*c.end_ticks, c.timescale)) : std::nullopt);
  const auto video = probe_mp4(path);
  ASSERT_TRUE(video) << "ffprobe could not read " << path;
  EXPECT_EQ(video->stream.at("codec_name"), "h264");
  // No size is passed to mask_frame, so 64x48 is its default. Changing that default means changing
  // these two lines and the size messages expected further down.
  EXPECT_EQ(video->stream.at("width"), "64");
  EXPECT_EQ(video->stream.at("height"), "48");
  EXPECT_EQ(video->stream.at("pix_fmt"), "yuv420p");
  EXPECT_EQ(video->stream.at("color_range"), "tv");
  // ffprobe's name for the BT.601 matrix. The tag has to agree with the conversion to NV12, or
  // players would decode the colours with the wrong coefficients.
  EXPECT_EQ(video->stream.at("color_space"), "smpte170m");
  // With no reordering, packets are stored in presentation order, which is why packet i can be
  // compared with tick i below.
  EXPECT_EQ(video->stream.at("has_b_frames"), "0");
  // Fatal, because the loop indexes packets by the tick count and front() needs at least one
  // packet.
  ASSERT_EQ(video->packets.size(), c.ticks.size());
  for (size_t i = 0; i < c.ticks.size(); ++i) {
    SCOPED_TRACE(i);
    // The start is the exact time rounded once to 100 ns: 2002/30000 s is 667333.33 units and
    // becomes 667333.
    EXPECT_EQ(video->packets[i].pts, to_mf_time(at(c.ticks[i], c.timescale)).value());
    // Durations are differences of rounded starts, so rounding errors do not add up. At 30000/1001
    // fps the starts 0, 333667, 667333 and the end 1001000 give 333667, 333666 and 333667.
    EXPECT_EQ(video->packets[i].duration, c.durations[i]);
  }
  EXPECT_TRUE(video->packets.front().key);
  // Frames before time zero are stored but, as in any MP4, not presented.
  const auto shown =
      std::count_if(c.ticks.begin(), c.ticks.end(), [](int64_t t) { return t >= 0; });
  // For ticks -2, -1, 0 the file holds three packets but only one picture is shown, so this count
  // can be smaller than the packet count.
  ASSERT_EQ(video->picture_types.size(), size_t(shown));
  for (const std::string& type : video->picture_types) EXPECT_NE(type, "B");
}

// late_start has a gap: starts at 1 s, 1.0333 s, 1.1 s and 1.1333 s round to 10000000, 10333333,
// 11000000 and 11333333, and the end to 11666667, hence the long second duration. Without an end
// the last frame repeats the duration before it, 333666 in the NTSC case, and a lone frame gets
// kFallbackFrameDuration.
INSTANTIATE_TEST_SUITE_P(
    Timing, EncodedFile,
    testing::Values(
        TimingCase{"ntsc_with_end", {0, 1001, 2002}, 30000, 3003, {333667, 333666, 333667}},
        TimingCase{
            "ntsc_without_end", {0, 1001, 2002}, 30000, std::nullopt, {333667, 333666, 333666}},
        TimingCase{"late_start",
                   {90000, 93000, 99000, 102000},
                   90000,
                   105000,
                   {333333, 666667, 333333, 333334}},
        TimingCase{"negative_start", {-2, -1, 0}, 10, 1, {1000000, 1000000, 1000000}},
        TimingCase{"single_frame_with_end", {5}, 10, 7, {2000000}},
        TimingCase{"single_frame_without_end", {5}, 10, std::nullopt, {kFallbackFrameDuration}},
        TimingCase{"many_frames",
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                   25,
                   12,
                   std::vector<int64_t>(12, 400000)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VideoEncoder, AcceptsOnlyMp4InAnyCase) {
  struct Case {
    std::string name;
    const char* error;  // null: accepted
  };
  // A name that is only ".mp4" counts as a stem without extension in std::filesystem, so it is
  // refused like "no_extension". The byte 0xff is not valid UTF-8 and must give the ordinary error
  // too.
  const Case cases[] = {
      {"upper.MP4", nullptr},
      {"mixed.Mp4", nullptr},
      {"movie.mov", "Windows video encoding currently supports .mp4 output only"},
      {"movie.MOV", "Windows video encoding currently supports .mp4 output only"},
      {"movie.mkv", "unsupported output extension for Media Foundation encoder; use .mp4"},
      {"no_extension", "unsupported output extension for Media Foundation encoder; use .mp4"},
      {".mp4", "unsupported output extension for Media Foundation encoder; use .mp4"},
      {"bad.mp\xff", "unsupported output extension for Media Foundation encoder; use .mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = create_video_encoder(output_path(c.name));
    if (c.error == nullptr) {
      EXPECT_TRUE(encoder);
    } else {
      ASSERT_FALSE(encoder);
      // Comparing the whole chain also proves that the error wraps no further cause.
      EXPECT_EQ(encoder.error().chain(), std::vector<std::string>{c.error});
    }
  }
}

// The names in the folder of `path` that begin with its file name, but for the file itself.
std::vector<std::string> temporary_files(const std::string& path) {
  std::vector<std::string> found;
  const std::filesystem::path output(path);
  for (const auto& entry : std::filesystem::directory_iterator(output.parent_path())) {
    const std::string name = entry.path().filename().string();
    // The added dot leaves out the output itself: for "a.mp4" the prefix is "a.mp4.", which
    // "a.mp4" does not have. Directory order is unspecified, so callers use the count, or the name
    // when there is just one.
    if (name.starts_with(output.filename().string() + ".")) found.push_back(name);
  }
  return found;
}

// A file that cannot be opened reads as an empty string, so a match with "old contents" also shows
// that the file is still there.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VideoEncoder, AnExistingOutputStaysUntilTheRunSucceeds) {
  const std::string path = output_path("existing.mp4");
  // The unnamed stream is closed at the end of the statement, so the text is on disk before an
  // encoder looks at the path.
  std::ofstream(path) << "old contents";
  {
    auto encoder = create_video_encoder(path).value();
    EXPECT_EQ(contents(path), "old contents");
    // An encoder without a frame has nothing to finish. This must be an error, and neither it nor
    // the destruction of the encoder may touch the old file.
    const auto early = encoder->finalize();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().chain(), std::vector<std::string>{"cannot finalize encoder for " +
                                                              path + " before sending any frames"});
  }
  EXPECT_EQ(contents(path), "old contents");
  write_video(path, {0, 1}, 10, std::nullopt);
  // The old text is no MP4, so a readable file here proves that it was replaced.
  EXPECT_TRUE(probe_mp4(path));
  EXPECT_TRUE(temporary_files(path).empty());
}

TEST(VideoEncoder, DirectoryAtTheOutputPathIsNotRemoved) {
  const std::string path = output_path("directory.mp4");
  // The directory is empty, so a plain std::filesystem::remove would succeed in deleting it. The
  // encoder has to refuse instead.
  std::filesystem::create_directories(path);
  const auto encoder = create_video_encoder(path);
  ASSERT_FALSE(encoder);
  ASSERT_EQ(encoder.error().chain().size(), 2u);
  EXPECT_EQ(encoder.error().chain()[0], "failed to remove existing output " + path);
  // The chain holds the context first and the system's cause second. Only the marker is checked,
  // as the code and its text depend on the platform.
  EXPECT_NE(encoder.error().chain()[1].find("(os error "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(VideoEncoder, NothingIsAcceptedAfterFinalize) {
  const std::string path = output_path("finalized.mp4");
  auto encoder = create_video_encoder(path).value();
  ASSERT_TRUE(encoder->write_frame(mask_frame(0, 10)));
  ASSERT_TRUE(encoder->finalize());
  EXPECT_EQ(encoder->finalize().error().message(), "encoder has already been finalized");
  EXPECT_EQ(encoder->write_frame(mask_frame(1, 10)).error().message(),
            "encoder has already been finalized");
  // Probing after destruction shows that neither the refused calls nor the teardown changed the
  // finished file.
  encoder.reset();
  const auto video = probe_mp4(path);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->packets.size(), 1u);
}

TEST(VideoEncoder, ALaterFailureLeavesTheEarlierFileAndNoTemporaryOne) {
  const std::string path = output_path("failed_later.mp4");
  std::ofstream(path) << "old contents";
  {
    auto encoder = create_video_encoder(path).value();
    for (int64_t ticks : {0, 1, 2, 3}) ASSERT_TRUE(encoder->write_frame(mask_frame(ticks, 10)));
    EXPECT_EQ(temporary_files(path).size(), 1u);
    // Tick 3 is sent again: an equal time is refused just like an earlier one. Both values in the
    // message are 3/10 s, or 3000000 units.
    const auto backwards = encoder->write_frame(mask_frame(3, 10));
    ASSERT_FALSE(backwards);
    EXPECT_EQ(backwards.error().message(),
              "video frame timestamps must be strictly increasing; previous PTS was 3000000, "
              "current PTS is 3000000");
  }  // dropped unfinalised, as the driver does after an error
  EXPECT_EQ(contents(path), "old contents");
  EXPECT_TRUE(temporary_files(path).empty());
}

// Two runs writing one output: each writes a file of its own, the last to finish leaves its
// complete file at the path, and a run whose file another process took away fails.
enum class Interleaving {
  FirstFinishesLast,           // both write at once; the second finishes first
  SecondRunsWhileFirstWrites,  // a whole second run while the first writes
  TemporaryFileRemoved,        // the first's file is taken away while it writes
};

struct TwoWritersCase {
  const char* label;
  Interleaving interleaving;
};

void PrintTo(const TwoWritersCase& c, std::ostream* os) {
  *os << c.label;
}

class TwoWriters : public testing::TestWithParam<TwoWritersCase> {};

TEST_P(TwoWriters, TheLastToFinishLeavesItsFileAndAStolenFileFails) {
  const TwoWritersCase& c = GetParam();
  const std::string path = output_path(std::string("two_writers_") + c.label + ".mp4");
  auto first = create_video_encoder(path).value();
  // Three frames mark the first run's file. The other runs write one or five, so the packet count
  // at the end tells whose file is at the path.
  for (int64_t ticks : {0, 1, 2}) ASSERT_TRUE(first->write_frame(mask_frame(ticks, 10)));

  switch (c.interleaving) {
    case Interleaving::FirstFinishesLast: {
      auto second = create_video_encoder(path).value();
      ASSERT_TRUE(second->write_frame(mask_frame(0, 10)));
      ASSERT_TRUE(second->finalize());
      // The second run's finished file is already at the path, and this must replace it without an
      // error.
      ASSERT_TRUE(first->finalize());
      break;
    }
    case Interleaving::SecondRunsWhileFirstWrites: {
      write_video(path, {0, 1, 2, 3, 4}, 10, std::nullopt);
      ASSERT_TRUE(first->finalize());
      break;
    }
    case Interleaving::TemporaryFileRemoved: {
      const std::vector<std::string> temporary = temporary_files(path);
      // Only one encoder is alive, so the single temporary file must be its own.
      ASSERT_EQ(temporary.size(), 1u);
      std::filesystem::remove(std::filesystem::path(path).parent_path() / temporary[0]);
      const auto finished = first->finalize();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().message(), "output " + path +
                                                " was removed or replaced by another process "
                                                "while this run wrote it");
      EXPECT_FALSE(std::filesystem::exists(path));
      // No file is left to probe, so the shared checks after the switch do not apply.
      return;
    }
  }
  const auto video = probe_mp4(path);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->packets.size(), 3u) << "the file of the run that finished last";
  EXPECT_TRUE(temporary_files(path).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, TwoWriters,
    testing::Values(TwoWritersCase{"first_last", Interleaving::FirstFinishesLast},
                    TwoWritersCase{"second_whole", Interleaving::SecondRunsWhileFirstWrites},
                    TwoWritersCase{"file_removed", Interleaving::TemporaryFileRemoved}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VideoEncoder, RefusedFramesLeaveTheStreamIntact) {
  const std::string path = output_path("refused.mp4");
  auto encoder = create_video_encoder(path).value();
  // 4:2:0 chroma has one sample for two columns, so a width of 641 cannot be split evenly.
  const auto odd = encoder->write_frame(mask_frame(0, 10, 0, 641, 480));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "Media Foundation H.264 encoding requires even dimensions, got 641x480");
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing was set up
  // The refused frame also had time 0. This one is accepted only if a refusal leaves the last
  // timestamp unset; it also fixes the size at 64x48.
  ASSERT_TRUE(encoder->write_frame(mask_frame(0, 10)));
  EXPECT_EQ(encoder->write_frame(mask_frame(1, 10, 0, 32, 48)).error().message(),
            "all encoded frames must have the same dimensions; encoder is 64x48, frame is 32x48");
  // Tick 1 again, for the same reason: a frame refused for its size must not count as the previous
  // one.
  ASSERT_TRUE(encoder->write_frame(mask_frame(1, 10)));
  ASSERT_TRUE(encoder->finalize());
  const auto video = probe_mp4(path);
  ASSERT_TRUE(video);
  ASSERT_EQ(video->packets.size(), 2u);
  EXPECT_EQ(video->packets[1].pts, 1000000);
}

TEST(VideoEncoder, RefusesToReplaceItsInputUnderAnyName) {
  const std::string input = output_path("input.mp4");
  write_video(input, {0, 1}, 10, std::nullopt);
  const auto size = std::filesystem::file_size(input);
  const std::string symlink = output_path("input_link.mp4");
  std::filesystem::create_symlink(input, symlink);
  const std::string hardlink = output_path("input_hardlink.mp4");
  std::filesystem::create_hard_link(input, hardlink);
  // Joining paths does not normalize them, so this keeps the "/./" and differs from input as text.
  // Comparing strings would miss it.
  const std::string respelled =
      (std::filesystem::path(input).parent_path() / "." / "input.mp4").string();

  for (const std::string& output : {input, symlink, hardlink, respelled}) {
    SCOPED_TRACE(output);
    const auto encoder = create_video_encoder_keeping(output, {input});
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().chain(),
              std::vector<std::string>{"output " + output + " is the same file as input " + input});
  }
  // The input named through the link is protected too.
  EXPECT_FALSE(create_video_encoder_keeping(input, {symlink}));
  EXPECT_EQ(std::filesystem::file_size(input), size);
  // exists() follows symbolic links, so this covers both the link and the file it points to.
  ASSERT_TRUE(std::filesystem::exists(symlink));

  // A different file, or an input that does not exist, is no reason to refuse.
  const std::string other = output_path("other.mp4");
  std::ofstream(other) << "x";
  EXPECT_TRUE(create_video_encoder_keeping(other, {input, output_path("missing.mp4")}));
  EXPECT_TRUE(std::filesystem::exists(other));  // replaced only by a finished run
}

TEST(VideoEncoder, StartsAndStopsTheServicesItUses) {
  // Counts are compared with these starting values, not with zero, so the test does not depend on
  // what else in the process holds the services.
  const int com = platform::com_initialization_count();
  const int started = platform::platform_startup_count();
  {
    auto encoder = create_video_encoder(output_path("services.mp4")).value();
    EXPECT_EQ(platform::com_initialization_count(), com + 1);
    EXPECT_EQ(platform::platform_startup_count(), started + 1);
    // The encoder is dropped without finalize, so the counts must also return to their old values
    // after an unfinished run.
    ASSERT_TRUE(encoder->write_frame(mask_frame(0, 10)));
  }
  EXPECT_EQ(platform::com_initialization_count(), com);
  EXPECT_EQ(platform::platform_startup_count(), started);
}

// Paths through the platform layer that the default set-up does not take.
TEST(VideoEncoder, ServesEncodersThatHoldFramesOrAllocateTheirOwnSamples) {
  struct Case {
    const char* label;
    platform::faults::Knob knob;
    int64_t value;
    bool hide_current_type;
  };
  // The last row leaves hold_frames at 0; what sets it apart is the failing GetOutputCurrentType
  // call.
  const Case cases[] = {
      {"held", "h264_encoder.hold_frames", 3, false},
      {"provided", "h264_encoder.provides_samples", 1, false},
      {"with_events", "h264_encoder.output_events", 1, false},
      {"requested_type", "h264_encoder.hold_frames", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = output_path(std::string("path_") + c.label + ".mp4");
    {
      // The plan ends with the inner block, before the file is probed.
      platform::testing::FaultPlan plan;
      plan.set_value(c.knob, c.value);
      // write_video still has to succeed, so the encoder must manage without the current type when
      // it cannot be read.
      if (c.hide_current_type) plan.fail("IMFTransform::GetOutputCurrentType", platform::E_FAIL);
      write_video(path, {10, 11, 12, 13, 14, 15}, 10, std::nullopt);
    }
    const auto video = probe_mp4(path);
    ASSERT_TRUE(video);
    ASSERT_EQ(video->packets.size(), 6u);
    // Starting at tick 10 exposes times counted from zero: the six frames must lie at 10000000 to
    // 15000000, in order and with none lost.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(video->packets[i].pts, int64_t(10 + i) * 1000000);
  }
}

}  // namespace
}  // namespace alphacut
