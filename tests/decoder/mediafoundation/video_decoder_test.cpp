// The platform decoder over real clips: containers, clocks, rotation, size limits and bad files;
// with fault plans, every message of the open and the frame read, and the release of what a
// failed open had set up.
#include "decoder/mediafoundation/video_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "../../platform/reader_fixture.h"
#include "platform/api/startup.h"
#include "platform/read/source_reader.h"
#include "platform/testing/fault_plan.h"

namespace alphacut {
namespace {

using platform::testing::FaultPlan;
using testing::clip;
using testing::file_bytes;

// Records a failure and returns null when the open fails. Callers therefore assert on the pointer
// before they use it.
std::unique_ptr<VideoDecoder> open_ok(const std::string& name,
                                      std::optional<uint32_t> max_dimension = std::nullopt) {
  auto decoder = open_video_decoder(clip(name), max_dimension);
  // The streamed text is evaluated only when the expectation fails. The inner condition is still
  // there so that error() is asked only of a result that holds one.
  EXPECT_TRUE(decoder) << name << ": " << (decoder ? "" : decoder.error().joined());
  return decoder ? std::move(*decoder) : nullptr;
}

// Reads until the first empty frame or the first error. An error is recorded as a test failure but
// the frames read so far are still returned, so callers check the count as well.
std::vector<VideoFrame> read_all(VideoDecoder& decoder) {
  std::vector<VideoFrame> frames;
  for (;;) {
    auto frame = decoder.next_frame();
    EXPECT_TRUE(frame) << (frame ? "" : frame.error().joined());
    if (!frame || !*frame) break;
    frames.push_back(std::move(**frame));
  }
  return frames;
}

// Returns the error chain, or a marker entry if the open unexpectedly succeeds, so that the
// mismatch shows up in the comparison. The decoder is local and is gone on return, which lets
// callers compare the counts right after the call.
std::vector<std::string> open_error(const std::string& path,
                                    std::optional<uint32_t> max_dimension = std::nullopt) {
  auto decoder = open_video_decoder(path, max_dimension);
  if (decoder) return {"(opened)"};
  return decoder.error().chain();
}

// Largest byte difference between a frame and one frame of a raw BGRA reference file.
int difference(const VideoFrame& frame, const std::vector<unsigned char>& reference, size_t index) {
  // The reference file stores its frames one after another with rows of exactly width * 4 bytes,
  // whereas the decoded frame is stepped by its own bytes_per_row.
  const size_t row = size_t{frame.width()} * 4;
  // Two bytes can differ by at most 255, so 256 fails whatever tolerance the caller applies. A
  // length check alone cannot tell 64x48 from 48x64, since both take 12288 bytes, so callers check
  // the width separately.
  if (reference.size() < (index + 1) * row * frame.height()) return 256;
  int worst = 0;
  for (uint32_t y = 0; y < frame.height(); ++y) {
    for (size_t x = 0; x < row; ++x) {
      const int ours = frame.data()[y * frame.bytes_per_row() + x];
      // Rows are counted through the whole file: row 5 of frame 2 at height 48 is row 2 * 48 + 5 =
      // 101, and with 256 bytes per row it starts at byte 25856.
      worst = std::max(worst, std::abs(ours - reference[(index * frame.height() + y) * row + x]));
    }
  }
  return worst;
}

// The size the decoder announces at open is the size of the frames it then delivers.
void expect_announced_size(const VideoDecoder& decoder, const VideoFrame& first,
                           const std::string& name) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  const std::optional<FrameSize> size = decoder.frame_size();
  ASSERT_TRUE(size) << name;
  EXPECT_EQ(size->width, first.width()) << name;
  EXPECT_EQ(size->height, first.height()) << name;
}

// COM and start-up counts of this thread and process, which every decoder must give back.
struct Counts {
  // The member initialisers read the counters at construction. Creating a Counts is therefore
  // taking a snapshot, and comparing a new one with an older one shows whether anything is still
  // held.
  int com = platform::com_initialization_count();
  int startups = platform::platform_startup_count();
  friend bool operator==(const Counts&, const Counts&) = default;
};

TEST(VideoDecoder, ReadsEveryContainerLayout) {
  const struct {
    const char* name;
    size_t frames;
  } cases[] = {{"bframes.mp4", 20},
               {"faststart.mp4", 20},
               {"clip.mov", 12},
               {"audio_first.mp4", 10},
               {"one_frame.mp4", 1}};
  for (const auto& c : cases) {
    auto decoder = open_ok(c.name);
    ASSERT_TRUE(decoder);
    const auto frames = read_all(*decoder);
    ASSERT_EQ(frames.size(), c.frames) << c.name;
    for (size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k].width(), 64u);
      EXPECT_EQ(frames[k].height(), 48u);
      // Compared in seconds because the timescale may change at the eighth frame. At 25 fps each
      // step is 400000 units of 100 ns exactly, so the tight tolerance holds on either timescale.
      EXPECT_NEAR(frames[k].timestamp().seconds(), k * 0.04, 1e-9) << c.name << " " << k;
    }
    // read_all has already met the end of the stream. A further read must again succeed with no
    // frame instead of failing or starting over.
    auto after = decoder->next_frame();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after) << "end of stream stays";
  }
}

// Seven frames are not enough to settle on a clock, so up to index 6 only the time in seconds is
// checked, within 0.1 ms. From index 7 the ticks must be exact: at 24000 ticks per second and 1001
// per frame, frame 7 is at 7007.
TEST(VideoDecoder, RecognisesTheFrameClockFromTheEighthFrame) {
  const struct {
    const char* name;
    int32_t timescale;
    int64_t step;  // ticks per frame
  } cases[] = {{"rate_23976.mp4", 24000, 1001},
               {"rate_25.mp4", 25, 1},
               {"rate_2997.mp4", 30000, 1001},
               {"rate_30.mp4", 30, 1}};
  for (const auto& c : cases) {
    auto decoder = open_ok(c.name);
    ASSERT_TRUE(decoder);
    const auto frames = read_all(*decoder);
    ASSERT_EQ(frames.size(), 10u) << c.name;
    for (size_t k = 0; k < frames.size(); ++k) {
      const MediaTimestamp t = frames[k].timestamp();
      EXPECT_NEAR(t.seconds(), k * c.step / double(c.timescale), 1e-4) << c.name << " " << k;
      if (k >= 7) {
        EXPECT_EQ(t.timescale(), c.timescale) << c.name << " " << k;
        EXPECT_EQ(t.ticks(), static_cast<int64_t>(k) * c.step) << c.name << " " << k;
      }
    }
  }
}

TEST(VideoDecoder, KeepsIrregularAndLateTimes) {
  auto irregular = open_ok("irregular.mp4");
  ASSERT_TRUE(irregular);
  const auto frames = read_all(*irregular);
  ASSERT_EQ(frames.size(), 12u);
  for (size_t k = 0; k < frames.size(); ++k) {
    // The frames sit on a 40 ms grid with offsets of 0, 13.7 and 27.4 ms in turn, so frame 4 is
    // expected at 0.16 + 0.0137 = 0.1737 s. A decoder that forced a regular rate onto them would
    // miss by far more than the tolerance.
    EXPECT_NEAR(frames[k].timestamp().seconds(), k * 0.04 + 0.0137 * (k % 3), 1e-4) << k;
  }
  auto late = open_ok("late_start.mp4");
  ASSERT_TRUE(late);
  const auto late_frames = read_all(*late);
  ASSERT_EQ(late_frames.size(), 10u);
  // The first time is not shifted to zero: the clip starts at 1.5 s and its tenth frame comes 9 *
  // 0.04 s later, at 1.86 s.
  EXPECT_NEAR(late_frames[0].timestamp().seconds(), 1.5, 1e-9);
  EXPECT_NEAR(late_frames[9].timestamp().seconds(), 1.86, 1e-9);
}

// The references are already upright, so a match proves both the angle and the direction of the
// turn. A mix-up of 90 and 270 would keep the size right but not the pixels.
TEST(VideoDecoder, TurnsFramesUprightAsAnIndependentDecodeDoes) {
  for (int degrees : {0, 90, 180, 270}) {
    const auto reference = file_bytes(clip("rotate_" + std::to_string(degrees) + ".bgra"));
    for (const char* ext : {".mp4", ".mov"}) {
      const std::string name = "rotate_" + std::to_string(degrees) + ext;
      auto decoder = open_ok(name);
      ASSERT_TRUE(decoder);
      const auto frames = read_all(*decoder);
      ASSERT_EQ(frames.size(), 3u) << name;
      // The size announced at open must already be the turned one, 48x64 for a quarter turn.
      expect_announced_size(*decoder, frames[0], name);
      const bool turned = degrees % 180 != 0;
      for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].width(), turned ? 48u : 64u) << name;
        // Up to 2 levels per byte are allowed for rounding differences between the two decodes.
        EXPECT_LE(difference(frames[k], reference, k), 2) << name << " frame " << k;
      }
    }
  }
}

// An angle stated on the media type replaces the container's, but 0 and 360 both count as no
// statement and leave the container's angle in force. Other values are brought into one turn
// first: 450 becomes 90, and 4294967206, which is 2^32 - 90, becomes 270. The clips can be checked
// against the reference of another angle because the rotation is applied to the same stored
// picture.
TEST(VideoDecoder, MediaTypeRotationWinsUnlessItIsNone) {
  const struct {
    const char* name;
    int64_t stated;  // MF_MT_VIDEO_ROTATION as stored
    int expected;    // degrees of the upright reference
  } cases[] = {
      {"rotate_90.mov", 270, 270}, {"rotate_90.mov", 0, 90},
      {"rotate_90.mov", 360, 90},  {"rotate_0.mp4", 4294967206, 270},  // -90
      {"rotate_0.mp4", 450, 90},   {"rotate_180.mp4", 180, 180},
  };
  for (const auto& c : cases) {
    FaultPlan plan;
    // The plan must exist before the open, because that is when the rotation is read.
    plan.set_value("source_reader.rotation", c.stated);
    auto decoder = open_ok(c.name);
    ASSERT_TRUE(decoder);
    auto frame = decoder->next_frame();
    ASSERT_TRUE(frame && *frame);
    const auto reference = file_bytes(clip("rotate_" + std::to_string(c.expected) + ".bgra"));
    EXPECT_LE(difference(**frame, reference, 0), 2) << c.name << " stated " << c.stated;
  }
}

// The outer message quotes the value as it was stored and its cause the angle after reduction to
// one turn. 4294967251 is 2^32 - 45, which reduces to 315.
TEST(VideoDecoder, RefusesRotationsThatAreNotRightAngles) {
  const struct {
    int64_t stated;
    std::vector<std::string> chain;
  } cases[] = {
      {45,
       {"unsupported Media Foundation video rotation 45 degrees",
        "unsupported video display rotation 45 degrees; expected 0, 90, 180, or 270"}},
      {4294967251,
       {"unsupported Media Foundation video rotation 4294967251 degrees",
        "unsupported video display rotation 315 degrees; expected 0, 90, 180, or 270"}},
  };
  for (const auto& c : cases) {
    const Counts before;
    FaultPlan plan;
    plan.set_value("source_reader.rotation", c.stated);
    EXPECT_EQ(open_error(clip("rotate_0.mp4")), c.chain);
    // The refusal comes after COM and the platform were started, so both have to be given back on
    // this path too.
    EXPECT_EQ(Counts(), before);
  }
}

// The same 320x240 clip is halved twice, once by the reader and once by the decoder after the
// reader has refused the size. Callers must not be able to tell the two apart by frame size, nor
// by more than small pixel differences.
TEST(VideoDecoder, LimitsTheFrameSizeThroughTheReaderOrItself) {
  auto scaled = open_ok("qvga.mp4", 160);
  ASSERT_TRUE(scaled);
  const auto by_reader = read_all(*scaled);
  ASSERT_EQ(by_reader.size(), 4u);
  expect_announced_size(*scaled, by_reader[0], "by reader");
  EXPECT_EQ(by_reader[0].width(), 160u);
  EXPECT_EQ(by_reader[0].height(), 120u);

  // Created only after the first decoder has delivered its frames, so the refusal affects the
  // second open alone.
  FaultPlan plan;
  plan.set_value("source_reader.refuse_resize", 1);
  auto fallback = open_ok("qvga.mp4", 160);
  ASSERT_TRUE(fallback);
  const auto by_software = read_all(*fallback);
  ASSERT_EQ(by_software.size(), 4u);
  expect_announced_size(*fallback, by_software[0], "by software");
  EXPECT_EQ(by_software[0].width(), 160u);
  EXPECT_EQ(by_software[0].height(), 120u);
  // 160 pixels of 4 bytes make 640, so the software path packs its rows tightly. The byte-by-byte
  // comparison below relies on both buffers having the same row length.
  EXPECT_EQ(by_software[0].bytes_per_row(), 640u);
  // Both are bilinear halvings of the same picture: they differ only along sharp edges.
  double total = 0;
  for (size_t i = 0; i < by_reader[0].data().size(); ++i) {
    total += std::abs(by_reader[0].data()[i] - by_software[0].data()[i]);
  }
  // The limit is on the mean over the bytes, so a few large differences at edges pass while a
  // shifted or flipped picture should not.
  EXPECT_LE(total / by_reader[0].data().size(), 4.0);
}

TEST(VideoDecoder, LeavesTheSizeAloneBelowTheMaximum) {
  FaultPlan plan;
  // Any frame size on the output type would fail the open.
  plan.fail("IMFAttributes::SetUINT64", platform::E_FAIL, {}, platform::MF_MT_FRAME_SIZE);
  // 320 is the boundary: a maximum equal to the longer side asks for no resize, just like the
  // larger 400.
  for (uint32_t maximum : {320u, 400u}) {
    auto decoder = open_ok("qvga.mp4", maximum);
    ASSERT_TRUE(decoder);
    auto frame = decoder->next_frame();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((**frame).width(), 320u);
  }
}

// The depth of the chain shows where the open stopped. A missing file is noticed before the reader
// is created, so its message has no system cause, while unreadable content is refused by the
// reader itself. The audio-only file gets past the reader and fails when the video stream is
// selected.
TEST(VideoDecoder, BadFilesEndInAClearErrorChain) {
  const std::string unsupported =
      "The byte stream type of the given URL is unsupported. (0xC00D36C4)";
  const struct {
    const char* name;
    std::vector<std::string> chain;
  } cases[] = {
      {"missing.mp4", {"input file does not exist: " + clip("missing.mp4")}},
      {"empty.mp4", {"failed to create Media Foundation source reader", unsupported}},
      {"random.mp4", {"failed to create Media Foundation source reader", unsupported}},
      {"text.mp4", {"failed to create Media Foundation source reader", unsupported}},
      {"audio_only.mp4",
       {"failed to enable first video stream",
        "The stream number provided was invalid. (0xC00D36B3)"}},
  };
  for (const auto& c : cases) {
    const Counts before;
    EXPECT_EQ(open_error(clip(c.name)), c.chain) << c.name;
    EXPECT_EQ(Counts(), before) << c.name;
  }
}

// The damage does not show at open, and frames ahead of the cut may still be delivered. The read
// that meets the cut has to fail.
TEST(VideoDecoder, TruncatedMediaDataFailsTheRead) {
  for (const char* name : {"truncated.mp4", "cut_at_sample.mp4"}) {
    auto decoder = open_ok(name);
    ASSERT_TRUE(decoder);
    std::optional<Error> error;
    // The bound ends the loop even if the decoder kept delivering frames without an error. The
    // assertion after it then reports the missing failure.
    for (int i = 0; i < 30 && !error; ++i) {
      auto frame = decoder->next_frame();
      if (!frame) {
        error.emplace(std::move(frame).error());
      } else {
        // An empty frame means a normal end of stream, which would make a cut file look like a
        // shorter but complete clip.
        ASSERT_TRUE(*frame) << name << ": a cut file must not end quietly";
      }
    }
    ASSERT_TRUE(error) << name;
    ASSERT_EQ(error->chain().size(), 2u) << error->joined();
    EXPECT_EQ(error->message(), "failed to read Media Foundation sample from " + clip(name));
    const std::string& cause = error->chain()[1];
    // Either of two system texts is accepted as the cause, while the outer message and the depth
    // of two are fixed.
    EXPECT_TRUE(cause == "The file is not in the expected format. (0xC00D36C0)" ||
                cause == "The data is not in the expected format. (0xC00D3E8C)")
        << cause;
  }
}

// The byte E9 followed by a full stop is not valid UTF-8. Messages show the replacement character
// U+FFFD, encoded as EF BF BD, in its place, but the file itself is still opened by its original
// bytes.
TEST(VideoDecoder, ShowsPathsThatAreNotUtf8Replaced) {
  // This has to run before the copy below is made, since it expects the file to be missing.
  EXPECT_EQ(open_error(clip("caf\xE9.mp4")),
            std::vector<std::string>{"input file does not exist: " + clip("caf\xEF\xBF\xBD.mp4")});
  const std::string copy = clip("caf\xE9.mp4");
  // Overwriting lets the test run again after an earlier run stopped before it removed the copy.
  std::filesystem::copy_file(clip("one_frame.mp4"), copy,
                             std::filesystem::copy_options::overwrite_existing);
  auto decoder = open_ok("caf\xE9.mp4");
  ASSERT_TRUE(decoder);
  auto frame = decoder->next_frame();
  EXPECT_TRUE(frame && *frame);
  std::filesystem::remove(copy);
}

TEST(VideoDecoder, DurationPrefersThePlatformThenTheContainer) {
  auto decoder = open_ok("bframes.mp4");
  ASSERT_TRUE(decoder);
  // The platform reports 8,000,000 units of 100 ns, which is 0.8 s, or 20 frames of 0.04 s.
  EXPECT_EQ(decoder->duration(), MediaTimestamp::create(8'000'000, 10'000'000).value());

  const auto container = MediaTimestamp::create(10240, 12800).value();  // 0.8 s on the track clock
  // A duration of zero or below counts as not reported, so the container's value is used.
  for (int64_t reported : {int64_t{0}, int64_t{-5}}) {
    FaultPlan plan;
    plan.set_value("source_reader.duration", reported);
    EXPECT_EQ(open_ok("bframes.mp4")->duration(), container) << reported;
  }
  {
    FaultPlan plan;
    // Failing to get the attribute, or below to convert its value, does not fail the open. It only
    // moves the question on to the container.
    plan.fail("IMFSourceReader::GetPresentationAttribute", platform::E_FAIL);
    EXPECT_EQ(open_ok("bframes.mp4")->duration(), container);
  }
  {
    FaultPlan plan;
    plan.fail("PropVariantToInt64", platform::E_INVALIDARG);
    EXPECT_EQ(open_ok("bframes.mp4")->duration(), container);
  }
  // Without a box extension the container is not read, so nothing is left.
  const std::string copy = clip("bframes.video");
  std::filesystem::copy_file(clip("bframes.mp4"), copy,
                             std::filesystem::copy_options::overwrite_existing);
  {
    FaultPlan plan;
    // With the platform's duration left out and the container not consulted, the result is an
    // empty optional and not a zero duration.
    plan.omit(platform::MF_PD_DURATION);
    auto unnamed = open_video_decoder(copy, std::nullopt);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ((*unnamed)->duration(), std::nullopt);
  }
  std::filesystem::remove(copy);
}

TEST(VideoDecoder, ReleasesEverythingWhenDestroyed) {
  const Counts before;
  {
    auto decoder = open_ok("one_frame.mp4");
    ASSERT_TRUE(decoder);
    // A live decoder holds exactly one COM initialisation and one platform start-up, and both are
    // gone once the block ends.
    EXPECT_EQ(platform::com_initialization_count(), before.com + 1);
    EXPECT_EQ(platform::platform_startup_count(), before.startups + 1);
  }
  EXPECT_EQ(Counts(), before);
}

TEST(VideoDecoder, ComInAnotherApartmentModeFailsTheOpen) {
  // Puts this thread into a single-threaded apartment first. COM does not let a thread change its
  // mode afterwards, so the decoder's own initialisation is refused.
  ASSERT_TRUE(
      platform::SUCCEEDED(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED)));
  // Taken after the test's own initialisation, so it includes that one. The failed open must leave
  // it alone: a refused CoInitializeEx must not be paired with a CoUninitialize.
  const Counts before;
  EXPECT_EQ(open_error(clip("one_frame.mp4")),
            (std::vector<std::string>{"failed to initialize COM for Media Foundation",
                                      "Cannot change thread mode after it is set. (0x80010106)"}));
  EXPECT_EQ(Counts(), before);
  // Balances the test's own call, so that later tests on this thread can initialise COM in the
  // mode the decoder needs.
  platform::CoUninitialize();
}

}  // namespace
}  // namespace alphacut
