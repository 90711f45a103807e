// Every message of the decoder's open and frame read, reached by fault plans over a real clip,
// each with its cause; a failed open gives back exactly the COM and start-up counts it took.
#include <gtest/gtest.h>

#include <functional>

#include "../../platform/reader_fixture.h"
#include "decoder/mediafoundation/video_decoder.h"
#include "platform/api/startup.h"
#include "platform/read/source_reader.h"
#include "platform/testing/fault_plan.h"

namespace alphacut {
namespace {

using namespace platform;
using alphacut::testing::clip;
using platform::testing::FaultPlan;

// The text that E_FAIL leaves in an error chain: the system's wording, then the code in hex.
// Chains are compared as whole strings, so wording and hex case must both match exactly.
const std::string kFail = "Unspecified error (0x80004005)";
// A call that reports success without an object fails as E_POINTER under its message.
const std::string kNoObject = "Invalid pointer (0x80004003)";
// The same form for E_OUTOFMEMORY, whose system text ends in a full stop before the code.
const std::string kMemory =
    "Not enough memory resources are available to complete this operation. (0x8007000E)";

// One fault and the error chain it must produce, outermost message first and the system's cause
// last. With max_dimension absent the open makes a single attempt at the native size. A maximum
// below the clip's size adds a resized attempt before that one.
struct OpenCase {
  const char* label;
  std::function<void(FaultPlan&)> arrange;
  std::vector<std::string> chain;
  std::optional<uint32_t> max_dimension = std::nullopt;
};

// Each case breaks one step of the open and compares the complete chain, so both a lost cause and
// an extra wrapping message would show. The two cases with a maximum of 160 make the resized
// attempt and the native attempt fail in turn.
TEST(VideoDecoderFaults, EachOpenStepFailsWithItsMessageAndReleasesWhatItTook) {
  // Prefix for a failure of both attempts. The first attempt's error is flattened into this one
  // string with its parts joined by colons, while the second attempt's error follows as separate
  // chain entries. That is why the "both output attempts" chain has three entries and not four.
  const std::string rejected =
      "failed to set native Media Foundation output media type after "
      "resized output was rejected: ";
  // The null_object cases differ from the fail cases in that the call reports success but hands
  // back nothing, which must still end as an error and not as a null dereference. The invalid
  // stride case uses INT32_MIN because its magnitude, 2147483648, does not fit in a signed 32-bit
  // integer, so it cannot simply be negated into a row length.
  const OpenCase cases[] = {
      {"com",
       [](FaultPlan& p) { p.fail("CoInitializeEx", E_FAIL); },
       {"failed to initialize COM for Media Foundation", kFail}},
      {"startup",
       [](FaultPlan& p) { p.fail("MFStartup", E_OUTOFMEMORY); },
       {"failed to initialize Media Foundation", kMemory}},
      {"attributes",
       [](FaultPlan& p) { p.fail("MFCreateAttributes", E_OUTOFMEMORY); },
       {"failed to create Media Foundation source reader attributes", kMemory}},
      {"no attributes",
       [](FaultPlan& p) { p.null_object("MFCreateAttributes"); },
       {"Media Foundation did not return source reader attributes", kNoObject}},
      {"processing",
       [](FaultPlan& p) {
         // The last argument narrows the fault to one attribute key, so writing another UINT32
         // attribute would not trigger it. The empty braces put no limit on which of the matching
         // calls fails.
         p.fail("IMFAttributes::SetUINT32", E_FAIL, {}, MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING);
       },
       {"failed to enable Media Foundation video processing", kFail}},
      {"reader",
       [](FaultPlan& p) { p.fail("MFCreateSourceReaderFromURL", E_FAIL); },
       {"failed to create Media Foundation source reader", kFail}},
      {"no reader",
       [](FaultPlan& p) { p.null_object("MFCreateSourceReaderFromURL"); },
       {"failed to create Media Foundation source reader", kNoObject}},
      {"deselect",
       [](FaultPlan& p) {
         // The open calls SetStreamSelection twice, first to switch streams off and then to switch
         // the first video stream on. {0, 1} skips no call and fails one, so it hits the first of
         // the two.
         p.fail("IMFSourceReader::SetStreamSelection", E_FAIL, {0, 1});
       },
       {"failed to disable non-video streams", kFail}},
      {"select",
       [](FaultPlan& p) {
         // {1, 1} lets the deselecting call pass and fails the next one, which reaches the second
         // message through the same API function.
         p.fail("IMFSourceReader::SetStreamSelection", E_FAIL, {1, 1});
       },
       {"failed to enable first video stream", kFail}},
      {"native type",
       [](FaultPlan& p) { p.fail("IMFSourceReader::GetNativeMediaType", E_FAIL); },
       {"failed to get native video media type", kFail}},
      {"no native type",
       [](FaultPlan& p) { p.null_object("IMFSourceReader::GetNativeMediaType"); },
       {"failed to get native video media type", kNoObject}},
      {"native size",
       [](FaultPlan& p) {
         // The frame size is read twice under one message, first from the native type and later
         // from the configured type. {0, 1} picks the native read.
         p.fail("IMFAttributes::GetUINT64", E_FAIL, {0, 1}, MF_MT_FRAME_SIZE);
       },
       {"failed to get video frame size", kFail}},
      {"media type",
       [](FaultPlan& p) { p.fail("MFCreateMediaType", E_OUTOFMEMORY); },
       {"failed to create video media type", kMemory}},
      {"major type",
       [](FaultPlan& p) { p.fail("IMFAttributes::SetGUID", E_FAIL, {}, MF_MT_MAJOR_TYPE); },
       {"failed to set video media major type", kFail}},
      {"subtype",
       [](FaultPlan& p) { p.fail("IMFAttributes::SetGUID", E_FAIL, {}, MF_MT_SUBTYPE); },
       {"failed to set video media subtype", kFail}},
      {"output type",
       [](FaultPlan& p) { p.fail("IMFSourceReader::SetCurrentMediaType", E_FAIL); },
       {"failed to set Media Foundation output media type", kFail}},
      {"configured type",
       [](FaultPlan& p) { p.fail("IMFSourceReader::GetCurrentMediaType", E_FAIL); },
       {"failed to get configured Media Foundation media type", kFail}},
      {"no configured type",
       [](FaultPlan& p) { p.null_object("IMFSourceReader::GetCurrentMediaType"); },
       {"failed to get configured Media Foundation media type", kNoObject}},
      {"decoded size",
       [](FaultPlan& p) {
         // Skipping one matching call leaves the native size readable and fails the read from the
         // configured type. The expected chain equals that of the native size case, so only the
         // skip count tells the two apart.
         p.fail("IMFAttributes::GetUINT64", E_FAIL, {1, 1}, MF_MT_FRAME_SIZE);
       },
       {"failed to get video frame size", kFail}},
      {"stride",
       [](FaultPlan& p) {
         // The stride is computed from the format only when the media type does not state one. The
         // attribute therefore has to be omitted first, or the failing call would not be reached.
         p.omit(MF_MT_DEFAULT_STRIDE).fail("MFGetStrideForBitmapInfoHeader", E_INVALIDARG);
       },
       {"failed to get BGRA stride from Media Foundation",
        "The parameter is incorrect. (0x80070057)"}},
      {"invalid stride",
       [](FaultPlan& p) { p.set_value("source_reader.default_stride", INT32_MIN); },
       {"Media Foundation returned an invalid BGRA stride"}},
      {"both output attempts",
       [](FaultPlan& p) { p.fail("IMFSourceReader::SetCurrentMediaType", E_FAIL); },
       {rejected + "failed to set Media Foundation output media type: " + kFail,
        "failed to set Media Foundation output media type", kFail},
       160},
      {"frame size then native attempt",
       [](FaultPlan& p) {
         // Refusing the frame size ends the resized attempt before its output type is set, and the
         // second fault then stops the native attempt. The refusal has no message of its own, so
         // the bare system text follows the prefix in the first chain entry.
         p.fail("IMFAttributes::SetUINT64", E_OUTOFMEMORY, {}, MF_MT_FRAME_SIZE)
             .fail("IMFSourceReader::GetCurrentMediaType", E_FAIL);
       },
       {rejected + kMemory, "failed to get configured Media Foundation media type", kFail},
       160},
  };
  // Every case gets a plan of its own, so faults do not carry over from one case to the next.
  for (const OpenCase& c : cases) {
    // The counts are compared with their values before the open and not with zero, so the test
    // holds even if something else in the process has already started the platform.
    const int com = com_initialization_count();
    const int startups = platform_startup_count();
    FaultPlan plan;
    c.arrange(plan);
    auto decoder = open_video_decoder(clip("qvga.mp4"), c.max_dimension);
    ASSERT_FALSE(decoder) << c.label;
    EXPECT_EQ(decoder.error().chain(), c.chain) << c.label;
    // The failed result is still in scope here, so the counts must have been given back by the
    // open itself and not by a later destructor.
    EXPECT_EQ(com_initialization_count(), com) << c.label;
    EXPECT_EQ(platform_startup_count(), startups) << c.label;
  }
}

// A refused frame size is not fatal as long as the native attempt works: the open succeeds and the
// decoder shrinks the frames itself. The clip is 320x240, so a maximum of 100 gives 100 wide and
// 240 * 100 / 320 = 75 high before the rounding.
TEST(VideoDecoderFaults, RejectedFrameSizeFallsBackToSoftwareResize) {
  FaultPlan plan;
  plan.fail("IMFAttributes::SetUINT64", E_FAIL, {}, MF_MT_FRAME_SIZE);
  auto decoder = open_video_decoder(clip("qvga.mp4"), 100);
  ASSERT_TRUE(decoder) << decoder.error().joined();
  auto frame = (*decoder)->next_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((**frame).width(), 100u);
  EXPECT_EQ((**frame).height(), 74u);  // 75 rounded down to even
}

// The first frame of one_frame.mp4 as the reader delivers it by default.
std::optional<VideoFrame> plain_frame() {
  // Tests call this before they create their plan, so the reference frame is read without faults.
  // A failure comes back as nullopt, which the caller's assertion reports.
  auto decoder = open_video_decoder(clip("one_frame.mp4"), std::nullopt);
  if (!decoder) return std::nullopt;
  auto frame = (*decoder)->next_frame();
  if (!frame || !*frame) return std::nullopt;
  return std::move(**frame);
}

// Compares only the visible bytes, four per pixel. Each frame is stepped by its own bytes_per_row,
// so two frames with different row padding can still be equal.
bool same_pixels(const VideoFrame& a, const VideoFrame& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (uint32_t y = 0; y < a.height(); ++y) {
    const auto* ra = a.data().data() + size_t{y} * a.bytes_per_row();
    const auto* rb = b.data().data() + size_t{y} * b.bytes_per_row();
    if (!std::equal(ra, ra + size_t{a.width()} * 4, rb)) return false;
  }
  return true;
}

// The pitch is sought from GetScanline0AndPitch, then Lock2DSize, then Lock2D, and each case
// disables the sources before the one it wants to reach. When none of them gives a usable pitch,
// the layout is inferred and must still produce the same picture.
TEST(VideoDecoderFaults, FindsThePitchOrInfersTheLayout) {
  const auto expected = plain_frame();
  ASSERT_TRUE(expected);
  const struct {
    const char* label;
    std::function<void(FaultPlan&)> arrange;
    std::optional<faults::Call> call_that_gave_the_pitch;  // absent when the layout was inferred
    // GetScanline0AndPitch takes no lock, hence 0 when it answers. In the zero pitch case both
    // locking calls succeed but their pitch is rejected, so each has to be undone, giving 2.
    uint32_t unlocks_2d;                                   // one per successful 2-D lock
  } cases[] = {
      {"scanline", [](FaultPlan&) {}, faults::Call("IMF2DBuffer::GetScanline0AndPitch"), 0},
      {"lock 2-D size",
       [](FaultPlan& p) { p.fail("IMF2DBuffer::GetScanline0AndPitch", E_NOTIMPL); },
       faults::Call("IMF2DBuffer2::Lock2DSize"), 1},
      {"lock 2-D",
       [](FaultPlan& p) {
         p.fail("IMF2DBuffer::GetScanline0AndPitch", E_NOTIMPL)
             .fail("IMF2DBuffer2::Lock2DSize", E_NOTIMPL);
       },
       faults::Call("IMF2DBuffer::Lock2D"), 1},
      {"no 2-D call works",
       [](FaultPlan& p) {
         p.fail("IMF2DBuffer::GetScanline0AndPitch", E_NOTIMPL)
             .fail("IMF2DBuffer2::Lock2DSize", E_NOTIMPL)
             .fail("IMF2DBuffer::Lock2D", E_NOTIMPL);
       },
       std::nullopt, 0},
      {"zero pitch", [](FaultPlan& p) { p.set_value("decoded.pitch", 0); }, std::nullopt, 2},
      {"plain buffer", [](FaultPlan& p) { p.set_value("decoded.plain", 1); }, std::nullopt, 0},
      {"no first buffer", [](FaultPlan& p) { p.fail("IMFSample::GetBufferByIndex", E_INVALIDARG); },
       std::nullopt, 0},
      {"failed unlock",
       [](FaultPlan& p) {
         // A failed unlock does not discard the pitch already obtained. The expected count of 1
         // also shows that the decoder does not go on to Lock2D afterwards.
         p.fail("IMF2DBuffer::GetScanline0AndPitch", E_NOTIMPL)
             .fail("IMF2DBuffer::Unlock2D", E_FAIL);
       },
       faults::Call("IMF2DBuffer2::Lock2DSize"), 1},
  };
  for (const auto& c : cases) {
    FaultPlan plan;
    // Padded bottom-up rows, which only a correct layout turns back into the picture.
    plan.set_value("decoded.padding", 8).set_value("decoded.bottom_up", 1);
    // The case adds its faults to the plan that already holds the padding and the row order, so
    // both apply together.
    c.arrange(plan);
    auto decoder = open_video_decoder(clip("one_frame.mp4"), std::nullopt);
    ASSERT_TRUE(decoder) << c.label;
    auto frame = (*decoder)->next_frame();
    ASSERT_TRUE(frame && *frame) << c.label << (frame ? "" : frame.error().joined());
    EXPECT_TRUE(same_pixels(**frame, *expected)) << c.label;
    if (c.call_that_gave_the_pitch) {
      // Exactly one call: the source that answered is asked once for the frame and not again.
      EXPECT_EQ(plan.calls(*c.call_that_gave_the_pitch), 1u) << c.label;
    }
    EXPECT_EQ(plan.calls("IMF2DBuffer::Unlock2D"), c.unlocks_2d) << c.label;
    // The contiguous lock is counted apart from the 2-D locks and must balance in each case,
    // whichever way the layout was found.
    EXPECT_EQ(plan.calls("IMFMediaBuffer::Unlock"), plan.calls("IMFMediaBuffer::Lock")) << c.label;
  }
}

// Without a 2-D interface there is no pitch to ask for, so the sign of the media type's stride
// decides the row order. The magnitude 256 is exactly 64 pixels of 4 bytes, which leaves no
// padding to infer.
TEST(VideoDecoderFaults, MediaTypeStrideLaysOutBuffersWithoutPitch) {
  const auto expected = plain_frame();
  ASSERT_TRUE(expected);
  FaultPlan plan;
  // Top-down rows, but a negative stride on the type: the frame comes out flipped.
  plan.set_value("decoded.plain", 1).set_value("source_reader.default_stride", -256);
  auto decoder = open_video_decoder(clip("one_frame.mp4"), std::nullopt);
  ASSERT_TRUE(decoder);
  auto frame = (*decoder)->next_frame();
  ASSERT_TRUE(frame && *frame);
  const VideoFrame& flipped = **frame;
  for (uint32_t y = 0; y < 48; ++y) {
    const auto* row = flipped.data().data() + size_t{y} * flipped.bytes_per_row();
    // Output row 0 must equal source row 47 and output row 47 source row 0, the last index being
    // 48 - 1.
    const auto* source = expected->data().data() + size_t{47 - y} * expected->bytes_per_row();
    ASSERT_TRUE(std::equal(row, row + 256, source)) << y;
  }
}

// One fault during a single next_frame call. An empty chain stands for a successful read that
// carries no frame, which is how the decoder reports the end.
struct ReadCase {
  const char* label;
  std::function<void(FaultPlan&)> arrange;
  std::vector<std::string> chain;  // empty: end of stream
};

TEST(VideoDecoderFaults, EachReadStepFailsWithItsMessageAndUnlocks) {
  const std::string path = clip("one_frame.mp4");
  // The numbers in the messages come from the 64x48 clip. A tight buffer holds 64 * 4 * 48 = 12288
  // bytes, while a pitch of 356 needs 356 * 48 = 17088, so the buffer is too short. Four extra
  // bytes make 12292, which does not divide evenly into 48 rows, so no row length explains the
  // buffer and the decoder refuses to guess.
  const ReadCase cases[] = {
      {"read",
       [](FaultPlan& p) { p.fail("IMFSourceReader::ReadSample", E_FAIL); },
       {"failed to read Media Foundation sample from " + path, kFail}},
      {"error flag",
       [](FaultPlan& p) { p.set_value("source_reader.error_flag_at", 0); },
       {"Media Foundation reported an error while reading the input video"}},
      {"no sample", [](FaultPlan& p) { p.null_object("IMFSourceReader::ReadSample"); }, {}},
      {"invalid pitch",
       [](FaultPlan& p) { p.set_value("decoded.pitch", INT32_MIN); },
       {"Media Foundation returned an invalid BGRA stride"}},
      {"contiguous",
       [](FaultPlan& p) { p.fail("IMFSample::ConvertToContiguousBuffer", E_OUTOFMEMORY); },
       {"failed to convert Media Foundation sample to a contiguous buffer", kMemory}},
      {"no contiguous",
       [](FaultPlan& p) { p.null_object("IMFSample::ConvertToContiguousBuffer"); },
       {"failed to convert Media Foundation sample to a contiguous buffer", kNoObject}},
      {"lock",
       [](FaultPlan& p) { p.fail("IMFMediaBuffer::Lock", E_FAIL); },
       {"failed to lock Media Foundation sample buffer", kFail}},
      {"null data",
       [](FaultPlan& p) { p.null_object("IMFMediaBuffer::Lock"); },
       {"Media Foundation returned a null frame buffer"}},
      {"too short",
       [](FaultPlan& p) { p.set_value("decoded.pitch", 356); },
       {"Media Foundation returned a frame buffer that is too short; got 12288 bytes, need 17088"}},
      {"ambiguous",
       [](FaultPlan& p) { p.set_value("decoded.plain", 1).set_value("decoded.extra_bytes", 4); },
       {"Media Foundation returned an ambiguous padded BGRA buffer; visible frame is 64x48, "
        "reported stride is 256, buffer length is 12292"}},
  };
  for (const ReadCase& c : cases) {
    // The decoder is opened before the plan exists, so the faults can only strike the read.
    auto decoder = open_video_decoder(path, std::nullopt);
    ASSERT_TRUE(decoder) << c.label;
    FaultPlan plan;
    c.arrange(plan);
    auto frame = (*decoder)->next_frame();
    if (c.chain.empty()) {
      ASSERT_TRUE(frame) << c.label;
      EXPECT_FALSE(*frame) << c.label;
    } else {
      ASSERT_FALSE(frame) << c.label;
      EXPECT_EQ(frame.error().chain(), c.chain) << c.label;
    }
    // A buffer is unlocked exactly when its lock succeeded. In the "lock" case the one Lock call
    // fails and must not be followed by an Unlock, hence the 1 taken off. In the "null data" case
    // the lock did succeed, so it has to be undone although there is nothing to read.
    EXPECT_EQ(plan.calls("IMFMediaBuffer::Unlock"),
              plan.calls("IMFMediaBuffer::Lock") - (std::string(c.label) == "lock" ? 1u : 0u))
        << c.label;
  }
}

}  // namespace
}  // namespace alphacut
