// Every platform call of the decoder and the encoder failing inside a whole run with the real
// stages: the report's chain (with the driver's context where it adds one), the status, no DONE,
// and what the run leaves at the output path: the earlier file untouched when the decoder fails to
// open, no file when the failure comes before the first frame is written, a file that does not
// read back as a complete MP4 after that, and a complete file when the failed call was a hint.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "driver.h"
#include "output_state.h"
#include "platform/startup.h"
#include "platform/testing/fault_plan.h"
#include "stage_wiring.h"

namespace alphacut {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using platform::testing::FaultPlan;
using platform::testing::Occurrences;
using reliability::OutputState;

const std::string kClip = std::string(ALPHACUT_FIXTURE_DIR) + "/decoder/rate_25.mp4";  // 10 frames
const std::string kModel = std::string(ALPHACUT_FIXTURE_DIR) + "/engine_models/mean.onnx";
const std::string kFailed = "Unspecified error (0x80004005)";
const std::string kNoObject = "Invalid pointer (0x80004003)";

// Which context the driver puts above the stage's chain.
enum class Context { None, Decoder, Encoder };

struct MatrixCase {
  const char* label;
  std::function<void(FaultPlan&)> arm;
  Context context;
  std::vector<std::string> chain;  // below the driver's context; empty: the run succeeds
  OutputState output;
  bool shutdown_balanced = true;  // false when the failed call is the shutdown itself
  std::optional<uint32_t> max_dimension = std::nullopt;
};

// A call that reports success but hands back no object; `chain` as the stage reports it.
MatrixCase withholds(const char* label, faults::ObjectCall call, Occurrences when, Context context,
                     std::vector<std::string> chain, OutputState output) {
  return {label, [=](FaultPlan& plan) { plan.null_object(call, when); }, context, std::move(chain),
          output};
}

void PrintTo(const MatrixCase& c, std::ostream* os) {
  *os << c.label;
}

constexpr Occurrences first{0, 1}, second{1, 1}, third{2, 1}, fourth{3, 1};

MatrixCase fails(const char* label, faults::Call call, Occurrences when, Context context,
                 std::string message, OutputState output, std::optional<GUID> key = std::nullopt) {
  return {label,
          [=](FaultPlan& plan) { plan.fail(call, E_FAIL, when, key); },
          context,
          {std::move(message), kFailed},
          output};
}

// A failed call the stages treat as a hint: the run still completes.
MatrixCase shrugs(const char* label, faults::Call call, Occurrences when = {},
                  std::optional<GUID> key = std::nullopt) {
  return {label,
          [=](FaultPlan& plan) { plan.fail(call, E_FAIL, when, key); },
          Context::None,
          {},
          OutputState::Complete};
}

std::vector<MatrixCase> decoder_open_cases() {
  constexpr Context d = Context::Decoder;
  constexpr OutputState kept = OutputState::Untouched;
  return {
      fails("com", "CoInitializeEx", first, d, "failed to initialize COM for Media Foundation",
            kept),
      fails("startup", "MFStartup", first, d, "failed to initialize Media Foundation", kept),
      fails("attributes", "MFCreateAttributes", first, d,
            "failed to create Media Foundation source reader attributes", kept),
      {"attributes_null",
       [](FaultPlan& p) { p.null_object("MFCreateAttributes"); },
       d,
       {"Media Foundation did not return source reader attributes", kNoObject},
       kept},
      fails("processing", "IMFAttributes::SetUINT32", first, d,
            "failed to enable Media Foundation video processing", kept,
            MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING),
      fails("reader", "MFCreateSourceReaderFromURL", first, d,
            "failed to create Media Foundation source reader", kept),
      fails("deselect", "IMFSourceReader::SetStreamSelection", first, d,
            "failed to disable non-video streams", kept),
      fails("select", "IMFSourceReader::SetStreamSelection", second, d,
            "failed to enable first video stream", kept),
      fails("native_type", "IMFSourceReader::GetNativeMediaType", first, d,
            "failed to get native video media type", kept),
      fails("native_size", "IMFAttributes::GetUINT64", first, d, "failed to get video frame size",
            kept, MF_MT_FRAME_SIZE),
      fails("media_type", "MFCreateMediaType", first, d, "failed to create video media type", kept),
      fails("major_type", "IMFAttributes::SetGUID", first, d,
            "failed to set video media major type", kept, MF_MT_MAJOR_TYPE),
      fails("subtype", "IMFAttributes::SetGUID", first, d, "failed to set video media subtype",
            kept, MF_MT_SUBTYPE),
      fails("output_type", "IMFSourceReader::SetCurrentMediaType", first, d,
            "failed to set Media Foundation output media type", kept),
      fails("configured_type", "IMFSourceReader::GetCurrentMediaType", first, d,
            "failed to get configured Media Foundation media type", kept),
      fails("decoded_size", "IMFAttributes::GetUINT64", second, d, "failed to get video frame size",
            kept, MF_MT_FRAME_SIZE),
      {"stride",
       [](FaultPlan& p) {
         p.omit(MF_MT_DEFAULT_STRIDE).fail("MFGetStrideForBitmapInfoHeader", E_FAIL);
       },
       d,
       {"failed to get BGRA stride from Media Foundation", kFailed},
       kept},
      withholds("reader_null", "MFCreateSourceReaderFromURL", first, d,
                {"failed to create Media Foundation source reader", kNoObject}, kept),
      withholds("native_type_null", "IMFSourceReader::GetNativeMediaType", first, d,
                {"failed to get native video media type", kNoObject}, kept),
      withholds("configured_type_null", "IMFSourceReader::GetCurrentMediaType", first, d,
                {"failed to get configured Media Foundation media type", kNoObject}, kept),
      // With a size limit: the reader refuses the scaled type, then the native one too.
      {"both_output_types",
       [](FaultPlan& p) { p.fail("IMFSourceReader::SetCurrentMediaType", E_FAIL); },
       d,
       {"failed to set native Media Foundation output media type after resized output was "
        "rejected: failed to set Media Foundation output media type: " +
            kFailed,
        "failed to set Media Foundation output media type", kFailed},
       kept,
       true,
       32},
      // The scaled type alone refused: the decoder scales by itself and the run completes.
      {"scaled_size_refused",
       [](FaultPlan& p) { p.fail("IMFAttributes::SetUINT64", E_FAIL, first, MF_MT_FRAME_SIZE); },
       Context::None,
       {},
       OutputState::Complete,
       true,
       32},
      shrugs("duration", "IMFSourceReader::GetPresentationAttribute"),
      shrugs("duration_value", "PropVariantToInt64"),
      shrugs("rotation", "IMFAttributes::GetUINT32", {}, MF_MT_VIDEO_ROTATION),
  };
}

std::vector<MatrixCase> decoder_read_cases() {
  constexpr Context n = Context::None;
  constexpr OutputState none = OutputState::None, partial = OutputState::Partial;
  return {
      fails("read_first", "IMFSourceReader::ReadSample", first, n,
            "failed to read Media Foundation sample from " + kClip, none),
      fails("read_sixth", "IMFSourceReader::ReadSample", {5, 1}, n,
            "failed to read Media Foundation sample from " + kClip, partial),
      {"error_flag",
       [](FaultPlan& p) { p.set_value("source_reader.error_flag_at", 3); },
       n,
       {"Media Foundation reported an error while reading the input video"},
       partial},
      fails("contiguous", "IMFSample::ConvertToContiguousBuffer", first, n,
            "failed to convert Media Foundation sample to a contiguous buffer", none),
      fails("lock_first", "IMFMediaBuffer::Lock", first, n,
            "failed to lock Media Foundation sample buffer", none),
      {"lock_null",
       [](FaultPlan& p) { p.null_object("IMFMediaBuffer::Lock", first); },
       n,
       {"Media Foundation returned a null frame buffer"},
       none},
      // A sample that ends the stream early: the run completes with the frames it had.
      {"no_sample",
       [](FaultPlan& p) {
         p.null_object("IMFSourceReader::ReadSample", {4, 1});
       },
       n,
       {},
       OutputState::Complete},
      // The decoder's own call; the encoder's transform uses it too, later.
      shrugs("first_buffer", "IMFSample::GetBufferByIndex", first),
      withholds("contiguous_null", "IMFSample::ConvertToContiguousBuffer", first, n,
                {"failed to convert Media Foundation sample to a contiguous buffer", kNoObject},
                none),
      {"no_2d_pitch",
       [](FaultPlan& p) {
         p.fail("IMF2DBuffer::GetScanline0AndPitch", E_NOTIMPL)
             .fail("IMF2DBuffer2::Lock2DSize", E_NOTIMPL)
             .fail("IMF2DBuffer::Lock2D", E_NOTIMPL);
       },
       n,
       {},
       OutputState::Complete},
      shrugs("scanline", "IMF2DBuffer::GetScanline0AndPitch"),
      shrugs("lock_2d_size", "IMF2DBuffer2::Lock2DSize"),
      shrugs("unlock_2d", "IMF2DBuffer::Unlock2D"),
      // The stages ignore a failed shutdown; the platform then still counts itself started.
      {"shutdown",
       [](FaultPlan& p) { p.fail("MFShutdown", E_FAIL); },
       Context::None,
       {},
       OutputState::Complete,
       false},
  };
}

std::vector<MatrixCase> encoder_create_cases() {
  constexpr Context e = Context::Encoder;
  constexpr OutputState none = OutputState::None;
  return {
      fails("encoder_com", "CoInitializeEx", second, e,
            "failed to initialize COM for Media Foundation encoder", none),
      fails("encoder_startup", "MFStartup", second, e,
            "failed to initialize Media Foundation encoder", none),
  };
}

// The stream is set up when the first frame arrives; the sink writer creates the file, so the
// steps after it leave an empty, unplayable file.
std::vector<MatrixCase> encoder_set_up_cases() {
  constexpr Context n = Context::None;
  constexpr OutputState none = OutputState::None, partial = OutputState::Partial;
  return {
      fails("h264_type", "MFCreateMediaType", second, n, "failed to create H.264 media type", none),
      fails("h264_major", "IMFAttributes::SetGUID", second, n,
            "failed to set H.264 media major type", none, MF_MT_MAJOR_TYPE),
      fails("h264_subtype", "IMFAttributes::SetGUID", second, n,
            "failed to set H.264 media subtype", none, MF_MT_SUBTYPE),
      fails("h264_bitrate", "IMFAttributes::SetUINT32", first, n,
            "failed to set H.264 average bitrate", none, MF_MT_AVG_BITRATE),
      fails("h264_interlace", "IMFAttributes::SetUINT32", first, n,
            "failed to set H.264 interlace mode", none, MF_MT_INTERLACE_MODE),
      fails("h264_size", "IMFAttributes::SetUINT64", first, n, "failed to set H.264 frame size",
            none, MF_MT_FRAME_SIZE),
      fails("h264_rate", "IMFAttributes::SetUINT64", first, n,
            "failed to set H.264 nominal frame rate", none, MF_MT_FRAME_RATE),
      fails("h264_aspect", "IMFAttributes::SetUINT64", first, n,
            "failed to set H.264 pixel aspect ratio", none, MF_MT_PIXEL_ASPECT_RATIO),
      withholds("h264_type_null", "MFCreateMediaType", second, n,
                {"failed to create H.264 media type", kNoObject}, none),
      fails("nv12_type", "MFCreateMediaType", third, n, "failed to create NV12 media type", none),
      fails("nv12_major", "IMFAttributes::SetGUID", third, n, "failed to set NV12 media major type",
            none, MF_MT_MAJOR_TYPE),
      fails("nv12_subtype", "IMFAttributes::SetGUID", third, n, "failed to set NV12 media subtype",
            none, MF_MT_SUBTYPE),
      fails("nv12_interlace", "IMFAttributes::SetUINT32", second, n,
            "failed to set NV12 interlace mode", none, MF_MT_INTERLACE_MODE),
      fails("nv12_rate", "IMFAttributes::SetUINT64", second, n,
            "failed to set NV12 nominal frame rate", none, MF_MT_FRAME_RATE),
      fails("nv12_aspect", "IMFAttributes::SetUINT64", second, n,
            "failed to set NV12 pixel aspect ratio", none, MF_MT_PIXEL_ASPECT_RATIO),
      fails("nv12_stride", "IMFAttributes::SetUINT32", first, n, "failed to set NV12 stride", none,
            MF_MT_DEFAULT_STRIDE),
      fails("nv12_size", "IMFAttributes::SetUINT64", second, n, "failed to set NV12 frame size",
            none, MF_MT_FRAME_SIZE),
      fails("transform", "CoCreateInstance", first, n,
            "failed to create Media Foundation H.264 encoder", none),
      fails("b_pictures", "ICodecAPI::SetValue", first, n,
            "failed to disable Media Foundation H.264 B-pictures", none,
            CODECAPI_AVEncMPVDefaultBPictureCount),
      fails("low_latency", "ICodecAPI::SetValue", first, n,
            "failed to enable Media Foundation H.264 low-latency mode", none,
            CODECAPI_AVLowLatencyMode),
      withholds("transform_null", "CoCreateInstance", first, n,
                {"failed to create Media Foundation H.264 encoder", kNoObject}, none),
      {"codec_api",
       [](FaultPlan& p) { p.set_value("h264_encoder.without_codec_api", 1); },
       n,
       {"Media Foundation H.264 encoder does not expose ICodecAPI",
        "No such interface supported (0x80004002)"},
       none},
      fails("transform_output", "IMFTransform::SetOutputType", first, n,
            "failed to set Media Foundation H.264 encoder output type", none),
      fails("transform_input", "IMFTransform::SetInputType", first, n,
            "failed to set Media Foundation H.264 encoder input type", none),
      fails("begin_streaming", "IMFTransform::ProcessMessage", first, n,
            "failed to begin Media Foundation encoder streaming", none),
      fails("start_stream", "IMFTransform::ProcessMessage", second, n,
            "failed to start Media Foundation encoder stream", none),
      shrugs("current_type", "IMFTransform::GetOutputCurrentType"),
      fails("stream_info", "IMFTransform::GetOutputStreamInfo", first, n,
            "failed to get H.264 encoder output stream info", none),
      fails("sink_writer", "MFCreateSinkWriterFromURL", first, n,
            "failed to create Media Foundation sink writer for {output}", none),
      {"sink_writer_null",
       [](FaultPlan& p) { p.null_object("MFCreateSinkWriterFromURL"); },
       n,
       {"failed to create Media Foundation sink writer for {output}", kNoObject},
       none},
      fails("add_stream", "IMFSinkWriter::AddStream", first, n,
            "failed to add H.264 stream to Media Foundation sink writer", partial),
      fails("writer_input", "IMFSinkWriter::SetInputMediaType", first, n,
            "failed to set Media Foundation sink writer input type", partial),
      fails("begin_writing", "IMFSinkWriter::BeginWriting", first, n,
            "failed to begin writing Media Foundation output", partial),
  };
}

// Submitting the first frame (when the second arrives), collecting output, and finishing.
std::vector<MatrixCase> encoder_stream_cases() {
  constexpr Context n = Context::None;
  constexpr OutputState partial = OutputState::Partial;
  return {
      fails("frame_buffer", "MFCreateMemoryBuffer", first, n,
            "failed to create Media Foundation frame buffer", partial),
      // Lock counts the decoder's buffers too, and from the second frame on the decoder reads
      // one frame ahead of the encoder.
      fails("frame_lock", "IMFMediaBuffer::Lock", fourth, n,
            "failed to lock Media Foundation frame buffer", partial),
      fails("frame_length", "IMFMediaBuffer::SetCurrentLength", first, n,
            "failed to set Media Foundation frame buffer length", partial),
      fails("sample", "MFCreateSample", first, n, "failed to create Media Foundation sample",
            partial),
      fails("sample_time", "IMFSample::SetSampleTime", first, n,
            "failed to set Media Foundation sample time", partial),
      fails("sample_duration", "IMFSample::SetSampleDuration", first, n,
            "failed to set Media Foundation sample duration", partial),
      fails("attach", "IMFSample::AddBuffer", first, n,
            "failed to attach frame buffer to Media Foundation sample", partial),
      fails("process_input", "IMFTransform::ProcessInput", first, n,
            "failed to send frame to Media Foundation H.264 encoder", partial),
      fails("output_buffer", "MFCreateMemoryBuffer", second, n,
            "failed to create Media Foundation encoder output buffer", partial),
      withholds("frame_buffer_null", "MFCreateMemoryBuffer", first, n,
                {"failed to create Media Foundation frame buffer", kNoObject}, partial),
      withholds("sample_null", "MFCreateSample", first, n,
                {"failed to create Media Foundation sample", kNoObject}, partial),
      fails("output_sample", "MFCreateSample", second, n,
            "failed to create Media Foundation sample", partial),
      fails("output_attach", "IMFSample::AddBuffer", second, n,
            "failed to attach encoder output buffer to sample", partial),
      fails("process_output", "IMFTransform::ProcessOutput", first, n,
            "failed to get Media Foundation encoded sample", partial),
      {"stream_change",
       [](FaultPlan& p) { p.fail("IMFTransform::ProcessOutput", MF_E_TRANSFORM_STREAM_CHANGE); },
       n,
       {"Media Foundation H.264 encoder changed output streams unexpectedly"},
       partial},
      withholds("no_encoded_sample", "IMFTransform::ProcessOutput", first, n,
                {"Media Foundation H.264 encoder returned no sample"}, partial),
      fails("encoded_duration", "IMFSample::SetSampleDuration", third, n,
            "failed to set encoded sample duration", partial),
      // An encoder that never gives anything back fails at the drain with every frame queued.
      {"nothing_after_drain",
       [](FaultPlan& p) { p.fail("IMFTransform::ProcessOutput", MF_E_TRANSFORM_NEED_MORE_INPUT); },
       n,
       {"Media Foundation H.264 encoder still has 10 queued frame(s) after drain"},
       partial},
      fails("encoded_time", "IMFSample::SetSampleTime", third, n,
            "failed to set encoded sample time", partial),
      fails("write_sample", "IMFSinkWriter::WriteSample", {3, 1}, n,
            "failed to write encoded sample to Media Foundation sink writer", partial),
      fails("end_of_stream", "IMFTransform::ProcessMessage", third, n,
            "failed to notify Media Foundation encoder end of stream", partial),
      fails("drain", "IMFTransform::ProcessMessage", fourth, n,
            "failed to drain Media Foundation encoder", partial),
      fails("end_of_segment", "IMFSinkWriter::NotifyEndOfSegment", first, n,
            "failed to notify Media Foundation sink writer end of segment", partial),
      fails("finalize", "IMFSinkWriter::Finalize", first, n,
            "failed to finalize Media Foundation output", partial),
  };
}

class DriverFault : public ::testing::TestWithParam<MatrixCase> {};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_P(DriverFault, ReportsTheChainAndLeavesTheOutputAsDocumented) {
  const MatrixCase& c = GetParam();
  const fs::path dir = fs::path(ALPHACUT_FIXTURE_DIR) / "reliability" / "fault_matrix" / c.label;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string output = (dir / "mask.mp4").string();
  reliability::place_previous_output(output);
  const int com = com_initialization_count();
  const int started = platform_startup_count();

  std::ostringstream console;
  SteadyClock clock;
  Status status;
  {
    FaultPlan plan;
    c.arm(plan);
    const Args args{kClip, output, kModel, c.max_dimension, 0.25f};
    status = run(args, default_stages(args), console, clock);
  }
  if (c.chain.empty()) {
    ASSERT_TRUE(status) << status.error().joined();
    EXPECT_TRUE(console.str().ends_with("\nDONE\n"));
  } else {
    ASSERT_FALSE(status) << "the run did not fail";
    std::vector<std::string> expected;
    if (c.context == Context::Decoder)
      expected.push_back("failed to open video decoder for " + kClip);
    if (c.context == Context::Encoder) {
      expected.push_back("failed to create video encoder for " + output);
    }
    for (const std::string& message : c.chain) {
      expected.push_back(replace_all(message, "{output}", output));
    }
    EXPECT_EQ(status.error().chain(), expected);
    EXPECT_EQ(console.str().find("DONE"), std::string::npos);
  }
  EXPECT_EQ(reliability::output_state(output), c.output);
  EXPECT_EQ(com_initialization_count(), com);
  if (c.shutdown_balanced) {
    EXPECT_EQ(platform_startup_count(), started);
  }
}

std::string case_name(const ::testing::TestParamInfo<MatrixCase>& info) {
  return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(DecoderOpen, DriverFault, ::testing::ValuesIn(decoder_open_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(DecoderRead, DriverFault, ::testing::ValuesIn(decoder_read_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(EncoderCreate, DriverFault, ::testing::ValuesIn(encoder_create_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(EncoderSetUp, DriverFault, ::testing::ValuesIn(encoder_set_up_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(EncoderStream, DriverFault, ::testing::ValuesIn(encoder_stream_cases()),
                         case_name);

// The cutout writer's own failures (creating it, the header, a picture, the trailer) in a whole
// cutout run: the report with its chain, and the earlier file at the output path as it was, with
// no temporary file left beside it, whichever step failed.
struct CutoutFaultCase {
  const char* label;
  faults::Call call;
  Occurrences when;
  const char* output;
  std::vector<std::string> chain;  // {output} stands for the output path
};

void PrintTo(const CutoutFaultCase& c, std::ostream* os) {
  *os << c.label;
}

class CutoutFault : public ::testing::TestWithParam<CutoutFaultCase> {};

TEST_P(CutoutFault, ReportsTheChainAndLeavesTheEarlierFile) {
  const CutoutFaultCase& c = GetParam();
  const fs::path dir = fs::path(ALPHACUT_FIXTURE_DIR) / "reliability" / "cutout_faults" / c.label;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string output = (dir / c.output).string();
  reliability::place_previous_output(output);
  const std::string model = std::string(ALPHACUT_FIXTURE_DIR) + "/engine_models/mean_fgr.onnx";

  std::ostringstream console;
  SteadyClock clock;
  Status status;
  {
    FaultPlan plan;
    plan.fail(c.call, E_FAIL, c.when);
    Args args{kClip, output, model, std::nullopt, 0.25f};
    args.output_kind = OutputKind::Cutout;
    status = run(args, default_stages(args), console, clock);
  }
  ASSERT_FALSE(status) << "the run did not fail";
  std::vector<std::string> expected;
  for (const std::string& message : c.chain) {
    expected.push_back(replace_all(message, "{output}", output));
  }
  EXPECT_EQ(status.error().chain(), expected);
  EXPECT_EQ(console.str().find("DONE"), std::string::npos);
  EXPECT_EQ(reliability::output_state(output), OutputState::Untouched);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

std::vector<CutoutFaultCase> cutout_fault_cases() {
  constexpr Occurrences first{0, 1}, fifth{4, 1};
  const std::vector<std::string> picture = {"failed to write cutout frame to {output}", kFailed};
  return {
      {"open_mov",
       "create_cutout_writer",
       first,
       "cut.mov",
       {"failed to create video encoder for {output}",
        "failed to create cutout writer for {output}", kFailed}},
      {"header_mov",
       "CutoutWriter::begin_writing",
       first,
       "cut.mov",
       {"failed to begin writing cutout output {output}", kFailed}},
      {"header_webm",
       "CutoutWriter::begin_writing",
       first,
       "cut.webm",
       {"failed to begin writing cutout output {output}", kFailed}},
      {"picture_mov", "CutoutWriter::write_picture", fifth, "cut.mov", picture},
      {"picture_webm", "CutoutWriter::write_picture", fifth, "cut.webm", picture},
      {"first_picture_mov", "CutoutWriter::write_picture", first, "cut.mov", picture},
      {"trailer_mov",
       "CutoutWriter::finalize",
       first,
       "cut.mov",
       {"failed to finalize cutout output {output}", kFailed}},
      {"trailer_webm",
       "CutoutWriter::finalize",
       first,
       "cut.webm",
       {"failed to finalize cutout output {output}", kFailed}},
  };
}

INSTANTIATE_TEST_SUITE_P(Writer, CutoutFault, ::testing::ValuesIn(cutout_fault_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace alphacut
