// Platform calls of the decoder and the encoder failing inside a whole run with the real stages,
// one per phase and outcome: the report's chain (with the driver's context where it adds one), the
// status, no DONE, start-ups undone, and what the run leaves at the output path: the earlier file
// untouched whenever the run fails, with no temporary file beside it, and a complete file when the
// failed call was a hint.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "app/stage_wiring.h"
#include "output_state.h"
#include "platform/api/startup.h"
#include "platform/testing/fault_plan.h"
#include "run/driver.h"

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

constexpr Occurrences first{0, 1}, second{1, 1}, fourth{3, 1};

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

// One case per phase and outcome the stage tests cannot see: the driver's context, what is left at
// the output path, and start-ups undone in the release order. The stages' own messages are pinned
// by their fault tests; here every chain is only what reaches the report. Each failing call is one
// that a single stage makes, counted in that stage's own order, so no count depends on how the
// frame loop overlaps the stages.
std::vector<MatrixCase> decoder_open_cases() {
  constexpr Context d = Context::Decoder;
  constexpr OutputState kept = OutputState::Untouched;
  return {
      fails("com", "CoInitializeEx", first, d, "failed to initialize COM for Media Foundation",
            kept),
      fails("reader", "MFCreateSourceReaderFromURL", first, d,
            "failed to create Media Foundation source reader", kept),
      withholds("reader_null", "MFCreateSourceReaderFromURL", first, d,
                {"failed to create Media Foundation source reader", kNoObject}, kept),
      shrugs("duration", "IMFSourceReader::GetPresentationAttribute"),
      shrugs("rotation", "IMFAttributes::GetUINT32", {}, MF_MT_VIDEO_ROTATION),
  };
}

std::vector<MatrixCase> decoder_read_cases() {
  constexpr Context n = Context::None;
  constexpr OutputState kept = OutputState::Untouched;
  return {
      fails("read_first", "IMFSourceReader::ReadSample", first, n,
            "failed to read Media Foundation sample from " + kClip, kept),
      fails("read_sixth", "IMFSourceReader::ReadSample", {5, 1}, n,
            "failed to read Media Foundation sample from " + kClip, kept),
      {"error_flag",
       [](FaultPlan& p) { p.set_value("source_reader.error_flag_at", 3); },
       n,
       {"Media Foundation reported an error while reading the input video"},
       kept},
      // A sample that ends the stream early: the run completes with the frames it had.
      {"no_sample",
       [](FaultPlan& p) {
         p.null_object("IMFSourceReader::ReadSample", {4, 1});
       },
       n,
       {},
       OutputState::Complete},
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
  constexpr OutputState kept = OutputState::Untouched;
  return {
      fails("encoder_com", "CoInitializeEx", second, e,
            "failed to initialize COM for Media Foundation encoder", kept),
      fails("encoder_startup", "MFStartup", second, e,
            "failed to initialize Media Foundation encoder", kept),
  };
}

// The stream is set up when the first frame arrives; the sink writer creates its temporary file,
// which goes with it when a step after it fails.
std::vector<MatrixCase> encoder_set_up_cases() {
  constexpr Context n = Context::None;
  constexpr OutputState kept = OutputState::Untouched;
  return {
      fails("h264_type", "MFCreateMediaType", second, n, "failed to create H.264 media type", kept),
      fails("transform", "CoCreateInstance", first, n,
            "failed to create Media Foundation H.264 encoder", kept),
      fails("sink_writer", "MFCreateSinkWriterFromURL", first, n,
            "failed to create Media Foundation sink writer for {output}", kept),
      fails("add_stream", "IMFSinkWriter::AddStream", first, n,
            "failed to add H.264 stream to Media Foundation sink writer", kept),
      fails("begin_writing", "IMFSinkWriter::BeginWriting", first, n,
            "failed to begin writing Media Foundation output", kept),
  };
}

// Submitting the first frame (when the second arrives), collecting output, and finishing.
std::vector<MatrixCase> encoder_stream_cases() {
  constexpr Context n = Context::None;
  constexpr OutputState kept = OutputState::Untouched;
  return {
      fails("frame_buffer", "MFCreateMemoryBuffer", first, n,
            "failed to create Media Foundation frame buffer", kept),
      fails("process_input", "IMFTransform::ProcessInput", first, n,
            "failed to send frame to Media Foundation H.264 encoder", kept),
      fails("process_output", "IMFTransform::ProcessOutput", first, n,
            "failed to get Media Foundation encoded sample", kept),
      // An encoder that never gives anything back fails at the drain with every frame queued.
      {"nothing_after_drain",
       [](FaultPlan& p) { p.fail("IMFTransform::ProcessOutput", MF_E_TRANSFORM_NEED_MORE_INPUT); },
       n,
       {"Media Foundation H.264 encoder still has 10 queued frame(s) after drain"},
       kept},
      fails("write_sample", "IMFSinkWriter::WriteSample", {3, 1}, n,
            "failed to write encoded sample to Media Foundation sink writer", kept),
      fails("drain", "IMFTransform::ProcessMessage", fourth, n,
            "failed to drain Media Foundation encoder", kept),
      fails("finalize", "IMFSinkWriter::Finalize", first, n,
            "failed to finalize Media Foundation output", kept),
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
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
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
