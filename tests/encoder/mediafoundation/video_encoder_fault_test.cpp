// Every platform failure the encoder reports: the message of the failed step with the platform's
// result as its cause, at set-up, at submission, while collecting output and while finishing.
#include <gtest/gtest.h>

#include <functional>

#include "encoder/mediafoundation/video_encoder.h"
#include "encoder_fixture.h"
#include "mp4_probe.h"
#include "platform/api/startup.h"
#include "platform/testing/fault_plan.h"
#include "platform/write/h264_transform.h"

namespace alphacut {
namespace {

using namespace platform;
using platform::testing::FaultPlan;
using platform::testing::Occurrences;
using testing_support::mask_frame;
using testing_support::output_path;

// The text expected for E_FAIL, the result that the cases built by fails() inject. It is compared
// as a whole, so both the system's wording and the hexadecimal code have to match.
const std::string kFailed = "Unspecified error (0x80004005)";
// The text for E_POINTER, expected where a call hands back a null object. It differs from kFailed,
// so a null object reported as an ordinary failed call would not pass.
const std::string kNoObject = "Invalid pointer (0x80004003)";

// Where the plan goes into force: before the first frame (set-up), before the second frame
// (submitting the first, collecting its output) or before finalize (the last frame and the drain).
enum class Phase { FirstFrame, SecondFrame, Finalize };

// One injected fault and the error chain it must produce. The label does three jobs: it names the
// test, is printed for the parameter, and forms part of the output file's name, so it needs to be
// a valid test name and unique within its suite.
struct FaultCase {
  const char* label;
  Phase phase;
  // Receives a plan that is already in force and adds the fault to it, so it must run at the
  // moment the fault should start to count, not when the table is built.
  std::function<void(FaultPlan&)> arm;
  // May contain "{path}", which the test replaces with the output path, as that is not known when
  // the table is built.
  std::string message;
  std::optional<std::string> cause;  // absent: the message stands alone
};

// googletest finds this by argument-dependent lookup. Without it a failing case would be shown as
// a dump of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.label;
}

// With a key, `when` counts only the calls that pass that key. That is why setting the H.264 major
// type and its subtype are both `first`, though both go through IMFAttributes::SetGUID.
FaultCase fails(const char* label, Phase phase, faults::Call call, std::string message,
                Occurrences when = {}, std::optional<GUID> key = std::nullopt) {
  // The lambda copies call, when and key because it runs long after this function has returned. It
  // does not use message, so moving that into the case is harmless.
  return {label, phase, [=](FaultPlan& plan) { plan.fail(call, E_FAIL, when, key); },
          std::move(message), kFailed};
}

// Like fails(), but the call yields a null object instead of an error code, which tests the
// encoder's own null check. The step's message stays the same as for a failed call; only the cause
// changes, to E_POINTER.
FaultCase withholds(const char* label, Phase phase, faults::ObjectCall call, std::string message,
                    Occurrences when = {}) {
  return {label, phase, [=](FaultPlan& plan) { plan.null_object(call, when); }, std::move(message),
          kNoObject};
}

// The first number is how many matching calls go through untouched, the second how many are then
// affected: {2, 1} lets two pass and hits the third. Counting begins when the plan is created, so
// `first` means the first call of the armed phase, not of the encoder's life.
constexpr Occurrences first{0, 1}, second{1, 1}, third{2, 1};

// Set-up happens inside the first write_frame, so these faults must surface there. The H.264 type
// is built before the NV12 type with the same calls, so `first` picks the H.264 one and `second`
// the NV12 one. The stride is `first` although it belongs to NV12, because the H.264 type sets
// none. A new attribute or a changed order in the encoder shifts these counts.
std::vector<FaultCase> set_up_cases() {
  constexpr Phase p = Phase::FirstFrame;
  return {
      fails("h264_type", p, "MFCreateMediaType", "failed to create H.264 media type", first),
      withholds("h264_type_null", p, "MFCreateMediaType", "failed to create H.264 media type",
                first),
      fails("h264_major", p, "IMFAttributes::SetGUID", "failed to set H.264 media major type",
            first, MF_MT_MAJOR_TYPE),
      fails("h264_subtype", p, "IMFAttributes::SetGUID", "failed to set H.264 media subtype", first,
            MF_MT_SUBTYPE),
      fails("h264_bitrate", p, "IMFAttributes::SetUINT32", "failed to set H.264 average bitrate",
            first, MF_MT_AVG_BITRATE),
      fails("h264_interlace", p, "IMFAttributes::SetUINT32", "failed to set H.264 interlace mode",
            first, MF_MT_INTERLACE_MODE),
      fails("h264_size", p, "IMFAttributes::SetUINT64", "failed to set H.264 frame size", first,
            MF_MT_FRAME_SIZE),
      fails("h264_rate", p, "IMFAttributes::SetUINT64", "failed to set H.264 nominal frame rate",
            first, MF_MT_FRAME_RATE),
      fails("h264_aspect", p, "IMFAttributes::SetUINT64", "failed to set H.264 pixel aspect ratio",
            first, MF_MT_PIXEL_ASPECT_RATIO),
      fails("nv12_type", p, "MFCreateMediaType", "failed to create NV12 media type", second),
      fails("nv12_major", p, "IMFAttributes::SetGUID", "failed to set NV12 media major type",
            second, MF_MT_MAJOR_TYPE),
      fails("nv12_subtype", p, "IMFAttributes::SetGUID", "failed to set NV12 media subtype", second,
            MF_MT_SUBTYPE),
      fails("nv12_interlace", p, "IMFAttributes::SetUINT32", "failed to set NV12 interlace mode",
            second, MF_MT_INTERLACE_MODE),
      fails("nv12_stride", p, "IMFAttributes::SetUINT32", "failed to set NV12 stride", first,
            MF_MT_DEFAULT_STRIDE),
      fails("nv12_size", p, "IMFAttributes::SetUINT64", "failed to set NV12 frame size", second,
            MF_MT_FRAME_SIZE),
      fails("nv12_rate", p, "IMFAttributes::SetUINT64", "failed to set NV12 nominal frame rate",
            second, MF_MT_FRAME_RATE),
      fails("nv12_aspect", p, "IMFAttributes::SetUINT64", "failed to set NV12 pixel aspect ratio",
            second, MF_MT_PIXEL_ASPECT_RATIO),
      fails("transform", p, "CoCreateInstance", "failed to create Media Foundation H.264 encoder"),
      withholds("transform_null", p, "CoCreateInstance",
                "failed to create Media Foundation H.264 encoder"),
      {"codec_api", p, [](FaultPlan& plan) { plan.set_value("h264_encoder.without_codec_api", 1); },
       "Media Foundation H.264 encoder does not expose ICodecAPI",
       "No such interface supported (0x80004002)"},
      fails("b_pictures", p, "ICodecAPI::SetValue",
            "failed to disable Media Foundation H.264 B-pictures", {},
            CODECAPI_AVEncMPVDefaultBPictureCount),
      fails("low_latency", p, "ICodecAPI::SetValue",
            "failed to enable Media Foundation H.264 low-latency mode", {},
            CODECAPI_AVLowLatencyMode),
      fails("output_type", p, "IMFTransform::SetOutputType",
            "failed to set Media Foundation H.264 encoder output type"),
      fails("input_type", p, "IMFTransform::SetInputType",
            "failed to set Media Foundation H.264 encoder input type"),
      fails("begin_streaming", p, "IMFTransform::ProcessMessage",
            "failed to begin Media Foundation encoder streaming", first),
      fails("start_stream", p, "IMFTransform::ProcessMessage",
            "failed to start Media Foundation encoder stream", second),
      fails("stream_info", p, "IMFTransform::GetOutputStreamInfo",
            "failed to get H.264 encoder output stream info"),
      fails("sink_writer", p, "MFCreateSinkWriterFromURL",
            "failed to create Media Foundation sink writer for {path}"),
      withholds("sink_writer_null", p, "MFCreateSinkWriterFromURL",
                "failed to create Media Foundation sink writer for {path}"),
      fails("add_stream", p, "IMFSinkWriter::AddStream",
            "failed to add H.264 stream to Media Foundation sink writer"),
      fails("writer_input", p, "IMFSinkWriter::SetInputMediaType",
            "failed to set Media Foundation sink writer input type"),
      fails("begin_writing", p, "IMFSinkWriter::BeginWriting",
            "failed to begin writing Media Foundation output"),
  };
}

// The second write_frame submits the first frame and then collects its output, and both halves
// create a buffer and a sample. The same call therefore appears as `first` for the input side and
// `second` for the output side. Cases written out without a helper are those whose message stands
// alone, with no platform result beneath it.
std::vector<FaultCase> streaming_cases() {
  constexpr Phase p = Phase::SecondFrame;
  return {
      // Submitting the held frame.
      fails("frame_buffer", p, "MFCreateMemoryBuffer",
            "failed to create Media Foundation frame buffer", first),
      withholds("frame_buffer_null", p, "MFCreateMemoryBuffer",
                "failed to create Media Foundation frame buffer", first),
      fails("lock", p, "IMFMediaBuffer::Lock", "failed to lock Media Foundation frame buffer",
            first),
      {"lock_null", p, [](FaultPlan& plan) { plan.null_object("IMFMediaBuffer::Lock", first); },
       "Media Foundation returned a null frame buffer", std::nullopt},
      fails("length", p, "IMFMediaBuffer::SetCurrentLength",
            "failed to set Media Foundation frame buffer length", first),
      fails("sample", p, "MFCreateSample", "failed to create Media Foundation sample", first),
      withholds("sample_null", p, "MFCreateSample", "failed to create Media Foundation sample",
                first),
      fails("sample_time", p, "IMFSample::SetSampleTime",
            "failed to set Media Foundation sample time", first),
      fails("sample_duration", p, "IMFSample::SetSampleDuration",
            "failed to set Media Foundation sample duration", first),
      fails("attach", p, "IMFSample::AddBuffer",
            "failed to attach frame buffer to Media Foundation sample", first),
      fails("process_input", p, "IMFTransform::ProcessInput",
            "failed to send frame to Media Foundation H.264 encoder"),
      // Collecting its output.
      fails("output_buffer", p, "MFCreateMemoryBuffer",
            "failed to create Media Foundation encoder output buffer", second),
      fails("output_sample", p, "MFCreateSample", "failed to create Media Foundation sample",
            second),
      fails("output_attach", p, "IMFSample::AddBuffer",
            "failed to attach encoder output buffer to sample", second),
      fails("process_output", p, "IMFTransform::ProcessOutput",
            "failed to get Media Foundation encoded sample"),
      {"stream_change", p,
       [](FaultPlan& plan) {
         // The same call as in process_output, but this result is a status the encoder recognises,
         // so it expects a message of its own and no cause instead of the general "failed to get"
         // text.
         plan.fail("IMFTransform::ProcessOutput", MF_E_TRANSFORM_STREAM_CHANGE);
       },
       "Media Foundation H.264 encoder changed output streams unexpectedly", std::nullopt},
      {"no_sample", p, [](FaultPlan& plan) { plan.null_object("IMFTransform::ProcessOutput"); },
       "Media Foundation H.264 encoder returned no sample", std::nullopt},
      // The transform stamps its own output sample in between (the second call).
      fails("encoded_time", p, "IMFSample::SetSampleTime", "failed to set encoded sample time",
            third),
      fails("encoded_duration", p, "IMFSample::SetSampleDuration",
            "failed to set encoded sample duration", third),
      fails("write_sample", p, "IMFSinkWriter::WriteSample",
            "failed to write encoded sample to Media Foundation sink writer"),
  };
}

// The plan is created just before the third write_frame, so its counts start afresh: `first` and
// `second` for ProcessMessage are now end of stream and drain, where in the set-up cases they were
// begin streaming and start of stream.
std::vector<FaultCase> finalize_cases() {
  constexpr Phase p = Phase::Finalize;
  return {
      fails("end_of_stream", p, "IMFTransform::ProcessMessage",
            "failed to notify Media Foundation encoder end of stream", first),
      fails("drain", p, "IMFTransform::ProcessMessage", "failed to drain Media Foundation encoder",
            second),
      {"nothing_after_drain", p,
       [](FaultPlan& plan) {
         // Needing more input is no error while frames are still being written, so the third
         // write_frame succeeds and only finalize complains. The first frame was collected before
         // the plan took force; the second is submitted by the third write and the last by
         // finalize, and neither comes out, hence 2 queued frames.
         plan.fail("IMFTransform::ProcessOutput", MF_E_TRANSFORM_NEED_MORE_INPUT);
       },
       "Media Foundation H.264 encoder still has 2 queued frame(s) after drain", std::nullopt},
      fails("end_of_segment", p, "IMFSinkWriter::NotifyEndOfSegment",
            "failed to notify Media Foundation sink writer end of segment"),
      fails("finalize", p, "IMFSinkWriter::Finalize", "failed to finalize Media Foundation output"),
  };
}

// Runs the encoder with the case's plan armed from its phase on; gives the phase whose call
// failed and the error.
std::pair<Phase, Status> run_until_failure(const FaultCase& c, const std::string& path) {
  // Declared before the plan so that it is destroyed after it: the encoder is torn down with no
  // faults in force.
  auto encoder = create_video_encoder(path).value();
  std::optional<FaultPlan> plan;
  for (Phase phase : {Phase::FirstFrame, Phase::SecondFrame, Phase::Finalize}) {
    // Creating the plan is what puts it into force, so it stays empty until the case's phase.
    // Calls made in earlier phases are neither failed nor counted.
    if (c.phase == phase) c.arm(plan.emplace());
    // The enumerators double as timestamps: 0, 1 and 2 ticks of a 30 per second clock. Reordering
    // Phase would put the frames out of order.
    const int64_t ticks = static_cast<int64_t>(phase);
    // At the nominal rate of their clock, so the transform encodes each frame at once.
    Status step = encoder->write_frame(mask_frame(ticks, 30));
    // An error before the armed phase is returned with the phase it came from, so the caller can
    // tell a real platform failure from the injected one.
    if (!step) return {phase, std::move(step)};
  }
  // The Finalize phase covers both the third write_frame and this call. If nothing failed at all,
  // the returned status is a success, which the caller rejects.
  return {Phase::Finalize, encoder->finalize()};
}

class EncoderFault : public ::testing::TestWithParam<FaultCase> {};

// Checks three things for each case: the fault surfaces in the phase it was armed for, the error
// chain is exactly the message and its cause with no further levels, and the failed encoder leaves
// COM and Media Foundation initialised as many times as before.
TEST_P(EncoderFault, ReportsTheFailedStepWithItsCause) {
  const FaultCase& c = GetParam();
  const std::string path = output_path(std::string("fault_") + c.label + ".mp4");
  // Taken before the encoder exists and compared after it is gone, so the check is for balance and
  // does not depend on what the process had already started.
  const int com = com_initialization_count();
  const int started = platform_startup_count();
  {
    auto [phase, result] = run_until_failure(c, path);
    ASSERT_FALSE(result) << "no failure";
    EXPECT_EQ(phase, c.phase);
    std::string message = c.message;
    if (const size_t at = message.find("{path}"); at != std::string::npos) {
      message.replace(at, 6, path);
    }
    std::vector<std::string> expected{message};
    if (c.cause) expected.push_back(*c.cause);
    EXPECT_EQ(result.error().chain(), expected);
  }
  EXPECT_EQ(com_initialization_count(), com);
  EXPECT_EQ(platform_startup_count(), started);
}

// googletest accepts only letters, digits and underscores here, and refuses duplicates within one
// instantiation.
std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) {
  return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(SetUp, EncoderFault, ::testing::ValuesIn(set_up_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Streaming, EncoderFault, ::testing::ValuesIn(streaming_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Finishing, EncoderFault, ::testing::ValuesIn(finalize_cases()), case_name);

// These two calls are made by create_video_encoder itself, before there is an encoder to write to,
// so they do not fit the phases above.
TEST(EncoderStartup, FailuresUndoWhatSucceeded) {
  const int com = com_initialization_count();
  const int started = platform_startup_count();
  {
    FaultPlan plan;
    // COM answers this when the thread already uses another threading model. That initialisation
    // did not succeed, so it must not be matched by an uninitialise, which would lower the count
    // checked at the end.
    plan.fail("CoInitializeEx", RPC_E_CHANGED_MODE);
    const auto encoder = create_video_encoder(output_path("startup_com.mp4"));
    ASSERT_FALSE(encoder);
    EXPECT_EQ(
        encoder.error().chain(),
        (std::vector<std::string>{"failed to initialize COM for Media Foundation encoder",
                                  "Cannot change thread mode after it is set. (0x80010106)"}));
  }
  {
    FaultPlan plan;
    // COM has been initialised by the time this fails, so the error path has to undo that one step
    // while not shutting down a Media Foundation that never started.
    plan.fail("MFStartup", E_FAIL);
    const auto encoder = create_video_encoder(output_path("startup_mf.mp4"));
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().chain(),
              (std::vector<std::string>{"failed to initialize Media Foundation encoder", kFailed}));
  }
  EXPECT_EQ(com_initialization_count(), com);
  EXPECT_EQ(platform_startup_count(), started);
}

// A frame whose set-up failed must not be kept. The same encoder object is then used again, so the
// failed attempt, and the refused finalize after it, must leave it ready to start over.
TEST(EncoderStartup, AFailedSetUpStoresNothingAndCanBeRetried) {
  const std::string path = output_path("retried_setup.mp4");
  auto encoder = create_video_encoder(path).value();
  {
    FaultPlan plan;
    // The last of the set-up steps, so the most has been built by then and has to be discarded
    // before a retry.
    plan.fail("IMFSinkWriter::BeginWriting", E_FAIL);
    EXPECT_FALSE(encoder->write_frame(mask_frame(0, 10)));
    EXPECT_EQ(encoder->finalize().error().message(),
              "cannot finalize encoder for " + path + " before sending any frames");
  }
  // The plan went out of scope with the block above, so set-up now runs without faults. The same
  // timestamp 0 is sent again, which works only if the first attempt left no frame behind.
  ASSERT_TRUE(encoder->write_frame(mask_frame(0, 10)));
  ASSERT_TRUE(encoder->write_frame(mask_frame(1, 10)));
  ASSERT_TRUE(encoder->finalize());
  const auto video = testing_support::probe_mp4(path);
  ASSERT_TRUE(video);
  // Two frames were accepted, so two packets; a frame kept from the failed attempt would make it
  // three.
  EXPECT_EQ(video->packets.size(), 2u);
}

}  // namespace
}  // namespace alphacut
