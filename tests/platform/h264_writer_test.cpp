// The writing side of the platform layer: the H.264 encoder transform's contract (type order,
// codec settings that really change its output, drain, both output-buffer models) and the MP4
// sink writer's (what it refuses, and that it stores samples as given).
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/api/attributes.h"
#include "platform/api/buffers.h"
#include "platform/api/startup.h"
#include "platform/api/wide_path.h"
#include "platform/testing/fault_plan.h"
#include "platform/write/h264_stream.h"
#include "platform/write/h264_transform.h"
#include "platform/write/sink_writer.h"
#include "writer_fixture.h"

namespace alphacut::platform {
namespace {

// Goes through the transform's ICodecAPI interface. A failed query and a refused value both come
// back as the result, so a test can compare one HRESULT either way.
HRESULT set_codec(IMFTransform& transform, REFGUID api, VARIANT value) {
  ComPtr<ICodecAPI> codec;
  if (HRESULT hr = transform.QueryInterface(&codec); FAILED(hr)) return hr;
  return codec->SetValue(&api, &value);
}

// A transform with both types set; low latency without B-pictures unless told otherwise.
ComPtr<IMFTransform> encoder(bool low_latency = true) {
  // The checks in this helper are EXPECT rather than ASSERT because a fatal gtest assertion can
  // only stand in a function returning void.
  ComPtr<IMFTransform> transform;
  EXPECT_EQ(CoCreateInstance(CLSID_MSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, &transform),
            S_OK);
  // The codec settings must come first: once the input type is set, the transform answers them
  // with MF_E_INVALIDREQUEST.
  if (low_latency) {
    EXPECT_EQ(set_codec(*transform, CODECAPI_AVEncMPVDefaultBPictureCount, {VT_UI4, 0, 0}), S_OK);
    EXPECT_EQ(set_codec(*transform, CODECAPI_AVLowLatencyMode, {VT_BOOL, 0, VARIANT_TRUE}), S_OK);
  }
  // Output type before input type; the other way round SetInputType fails with
  // MF_E_TRANSFORM_TYPE_NOT_SET.
  EXPECT_EQ(transform->SetOutputType(0, video_type(MFVideoFormat_H264).get(), 0), S_OK);
  EXPECT_EQ(transform->SetInputType(0, video_type(MFVideoFormat_NV12).get(), 0), S_OK);
  return transform;
}

// A flat grey picture in NV12: a full-size luma plane filled with `level`, then a half-size plane
// of interleaved chroma at the neutral value 128, together width * height * 3 / 2 bytes. `time` is
// in 100-ns units.
ComPtr<IMFSample> nv12_sample(LONGLONG time, BYTE level) {
  ComPtr<IMFMediaBuffer> buffer;
  MFCreateMemoryBuffer(kWidth * kHeight * 3 / 2, &buffer);
  BYTE* data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  std::fill(data, data + kWidth * kHeight, level);
  std::fill(data + kWidth * kHeight, data + kWidth * kHeight * 3 / 2, BYTE{128});
  // A new memory buffer has a current length of zero, so without this the picture would count as
  // empty.
  buffer->SetCurrentLength(kWidth * kHeight * 3 / 2);
  buffer->Unlock();
  ComPtr<IMFSample> sample;
  MFCreateSample(&sample);
  sample->SetSampleTime(time);
  sample->SetSampleDuration(333333);  // one interval of the type's 30 per second
  sample->AddBuffer(buffer);
  return sample;
}

// One ProcessOutput call offering a caller buffer of `size` bytes (none when size is 0).
HRESULT take_output(IMFTransform& transform, DWORD size, ComPtr<IMFSample>* out) {
  MFT_OUTPUT_DATA_BUFFER data{};
  // With size 0, pSample stays null, which is how a transform that provides its own samples has to
  // be called.
  if (size > 0) {
    ComPtr<IMFMediaBuffer> buffer;
    MFCreateMemoryBuffer(size, &buffer);
    MFCreateSample(&data.pSample);
    data.pSample->AddBuffer(buffer);
  }
  DWORD status = 0;
  // `out` is assigned whatever the result is, so callers must look at the returned HRESULT before
  // using the sample.
  const HRESULT hr = transform.ProcessOutput(0, 1, &data, &status);
  *out = data.pSample;
  return hr;
}

// Joins the sample's buffers into one contiguous buffer and copies it out, because the locked
// pointer is only valid until Unlock.
std::vector<BYTE> bytes_of(IMFSample& sample) {
  ComPtr<IMFMediaBuffer> buffer;
  sample.ConvertToContiguousBuffer(&buffer);
  BYTE* data = nullptr;
  DWORD length = 0;
  buffer->Lock(&data, nullptr, &length);
  std::vector<BYTE> out(data, data + length);
  buffer->Unlock();
  return out;
}

using H264Transform = Started;

// The three refusals are an unknown class, an outer object for aggregation, and a thread without
// COM.
TEST_F(H264Transform, CreationNeedsComAndTheKnownClass) {
  ComPtr<IMFTransform> transform;
  // A valid GUID, but it names a media subtype and not a creatable class.
  EXPECT_EQ(CoCreateInstance(MFVideoFormat_H264, nullptr, CLSCTX_INPROC_SERVER, &transform),
            REGDB_E_CLASSNOTREG);
  const auto outer = video_type(MFVideoFormat_H264);
  EXPECT_EQ(CoCreateInstance(CLSID_MSH264EncoderMFT, outer.get(), CLSCTX_INPROC_SERVER, &transform),
            CLASS_E_NOAGGREGATION);
  // Takes COM away from this thread for one call; it must be initialized again below so that the
  // thread ends the test as it began.
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_MSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, &transform),
            CO_E_NOTINITIALIZED);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

// Walks one transform through the refused and accepted steps in order, so each expectation depends
// on the state the earlier lines left behind.
TEST_F(H264Transform, TakesItsOutputTypeBeforeItsInputType) {
  ComPtr<IMFTransform> transform;
  ASSERT_EQ(CoCreateInstance(CLSID_MSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, &transform),
            S_OK);
  EXPECT_EQ(transform->SetInputType(0, video_type(MFVideoFormat_NV12).get(), 0),
            MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(transform->SetOutputType(0, video_type(MFVideoFormat_NV12).get(), 0),
            MF_E_INVALIDMEDIATYPE);
  ASSERT_EQ(transform->SetOutputType(0, video_type(MFVideoFormat_H264).get(), 0), S_OK);
  auto strided = video_type(MFVideoFormat_NV12);
  // A stride 16 bytes wider than the picture means padded rows, which the encoder does not take.
  // The same type without the stride is accepted next, so a refused type leaves the transform
  // usable.
  strided->SetUINT32(MF_MT_DEFAULT_STRIDE, kWidth + 16);
  EXPECT_EQ(transform->SetInputType(0, strided.get(), 0), MF_E_INVALIDMEDIATYPE);
  ASSERT_EQ(transform->SetInputType(0, video_type(MFVideoFormat_NV12).get(), 0), S_OK);
  // Codec settings only apply before the codec opens.
  EXPECT_EQ(set_codec(*transform, CODECAPI_AVLowLatencyMode, {VT_BOOL, 0, VARIANT_TRUE}),
            MF_E_INVALIDREQUEST);

  ComPtr<IMFMediaType> current;
  // Read back from the transform, since this is the type the sink writer tests pass on as the
  // description of their stream.
  ASSERT_EQ(transform->GetOutputCurrentType(0, &current), S_OK);
  UINT32 range = 0;
  ASSERT_EQ(current->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &range), S_OK);
  EXPECT_EQ(range, MFNominalRange_16_235);
}

// The pictures start 400000 units apart but keep the nominal duration of 333333 from nv12_sample.
// The duration is what matters here: pictures lasting 400000 are held back at first, as the test
// of off-nominal rates below shows.
TEST_F(H264Transform, LowLatencyGivesOneSampleInOrderPerInput) {
  auto transform = encoder();
  MFT_OUTPUT_STREAM_INFO info{};
  ASSERT_EQ(transform->GetOutputStreamInfo(0, &info), S_OK);
  // With this flag clear the caller must offer a buffer of at least cbSize bytes with each
  // request.
  EXPECT_EQ(info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, 0u);
  for (LONGLONG i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(
        transform->ProcessInput(0, nv12_sample(5'000'000 + i * 400000, BYTE(i * 20)).get(), 0),
        S_OK);
    ComPtr<IMFSample> sample;
    ASSERT_EQ(take_output(*transform, info.cbSize, &sample), S_OK);
    LONGLONG time = 0;
    ASSERT_EQ(sample->GetSampleTime(&time), S_OK);
    // The stream starts at half a second, so this also shows that times are passed through and not
    // counted from zero.
    EXPECT_EQ(time, 5'000'000 + i * 400000);
    UINT32 clean = 0;
    sample->GetUINT32(MFSampleExtension_CleanPoint, &clean);
    const auto bytes = bytes_of(*sample);
    if (i == 0) {
      // Annex B with the parameter sets in front, so the writer can describe the stream.
      ASSERT_GE(bytes.size(), 5u);
      EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + 4),
                (std::vector<BYTE>{0, 0, 0, 1}));
      // The low five bits of the byte after the start code are the NAL unit type; a byte of 0x67,
      // for example, gives 7.
      EXPECT_EQ(bytes[4] & 0x1F, 7);  // sequence parameter set
      EXPECT_EQ(clean, 1u);
    }
    // A second request must find nothing, which makes it exactly one sample per input.
    EXPECT_EQ(take_output(*transform, info.cbSize, &sample), MF_E_TRANSFORM_NEED_MORE_INPUT);
  }
}

// With the codec's default settings four pictures go in and none comes out until the drain
// releases all four.
TEST_F(H264Transform, WithoutLowLatencyItHoldsFramesUntilDrained) {
  auto transform = encoder(/*low_latency=*/false);
  MFT_OUTPUT_STREAM_INFO info{};
  ASSERT_EQ(transform->GetOutputStreamInfo(0, &info), S_OK);
  ComPtr<IMFSample> sample;
  for (LONGLONG i = 0; i < 4; ++i) {
    ASSERT_EQ(transform->ProcessInput(0, nv12_sample(i * 400000, BYTE(i * 50)).get(), 0), S_OK);
  }
  EXPECT_EQ(take_output(*transform, info.cbSize, &sample), MF_E_TRANSFORM_NEED_MORE_INPUT);
  // End of stream is announced before the drain, and the transform takes no new input afterwards,
  // even once its output has been fetched.
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  int drained = 0;
  while (take_output(*transform, info.cbSize, &sample) == S_OK) ++drained;
  EXPECT_EQ(drained, 4);
  EXPECT_EQ(transform->ProcessInput(0, nv12_sample(0, 0).get(), 0), MF_E_NOTACCEPTING);
}

TEST_F(H264Transform, OutputGoesIntoOfferedOrOwnSamples) {
  auto transform = encoder();
  // This single input serves the whole test: none of the refused requests below uses up the
  // encoded sample.
  ASSERT_EQ(transform->ProcessInput(0, nv12_sample(0, 10).get(), 0), S_OK);
  ComPtr<IMFSample> sample;
  // Too small a buffer keeps the sample for the next request.
  EXPECT_EQ(take_output(*transform, 16, &sample), MF_E_BUFFERTOOSMALL);
  {
    testing::FaultPlan plan;
    // Switches the transform to the model where it allocates output samples itself. The flag is
    // read again from GetOutputStreamInfo, since the picture was already put in under the other
    // model.
    plan.set_value("h264_encoder.provides_samples", 1);
    MFT_OUTPUT_STREAM_INFO info{};
    ASSERT_EQ(transform->GetOutputStreamInfo(0, &info), S_OK);
    EXPECT_EQ(info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES,
              MFT_OUTPUT_STREAM_PROVIDES_SAMPLES);
    // In this model a caller's sample is an error, however large its buffer; the same request
    // without one then succeeds.
    EXPECT_EQ(take_output(*transform, 1 << 20, &sample), E_INVALIDARG);
    ASSERT_EQ(take_output(*transform, 0, &sample), S_OK);
    ASSERT_TRUE(sample);
    EXPECT_FALSE(bytes_of(*sample).empty());
  }
}

// One input and expected result for real_time_bitrate. The expected value is the stream's bitrate
// times the mean duration divided by the nominal interval, apart from the tolerance and limit
// cases.
struct RateCase {
  const char* label;
  // Pictures per second as the type states them: {90, 1} is a nominal interval of about 111111
  // units.
  AVRational nominal;
  std::vector<LONGLONG> durations;  // 100-ns units
  int64_t bitrate;                  // for a stream of 1 Mbit/s
};

// The codec budgets each picture as one nominal interval; the stream's bitrate is per second of
// the pictures' own times.
TEST(RealTimeBitrate, ScalesTheBudgetByTheRealMeanInterval) {
  // Worked through: at a nominal 90 per second, durations averaging 333333 are three nominal
  // intervals, so the budget triples to 3'000'000. The irregular case averages 375000, or 3.375
  // intervals. A duration of 333667 at 30 per second would give about 1'001'000, but so small a
  // difference leaves the budget alone. In the 25 per second case only 800000 counts, which is two
  // intervals of 400000. The last case would come to nearly 10^13 and is capped.
  const RateCase cases[] = {
      {"no durations", {90, 1}, {}, 1'000'000},
      {"at the nominal rate", {30, 1}, {333333, 333334, 333333}, 1'000'000},
      {"a 90 kHz clock at 30 per second", {90, 1}, {333333, 333334, 333333}, 3'000'000},
      {"a 1000 clock at 60 per second", {30, 1}, {166667, 166666}, 500'000},
      {"1000/1001 rates keep the nominal budget", {30, 1}, {333667}, 1'000'000},
      {"irregular times by their mean", {90, 1}, {500000, 250000, 250000, 500000}, 3'375'000},
      {"durations below 1 are left out", {25, 1}, {0, -5, 800000}, 2'000'000},
      {"at most INT_MAX", {90, 1}, {LONGLONG{1} << 40}, INT_MAX},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.label);
    const h264_detail::StreamShape shape{kWidth, kHeight, c.nominal, 1'000'000};
    EXPECT_EQ(h264_detail::real_time_bitrate(shape, c.durations), c.bitrate);
  }
}

// Samples `duration` apart from time zero, the type saying 30 per second.
ComPtr<IMFSample> sample_at(int index, LONGLONG duration) {
  // The product is computed in 64 bits because `duration` is a LONGLONG. Indexes up to 31 keep the
  // grey level within a byte.
  auto sample = nv12_sample(index * duration, BYTE(index * 8));
  // Replaces the nominal duration set by nv12_sample, which is what takes the picture off the
  // type's rate.
  sample->SetSampleDuration(duration);
  return sample;
}

// Durations of 400000 against a nominal 333333 make the encoder hold its output until it has one
// second of pictures or is drained. Both ways must then release every picture with its own time
// and duration.
TEST_F(H264Transform, PicturesOffTheNominalRateWaitUntilTheirRateIsKnown) {
  for (const bool drained : {false, true}) {
    SCOPED_TRACE(drained ? "drained early" : "one second of pictures");
    auto transform = encoder();
    MFT_OUTPUT_STREAM_INFO info{};
    ASSERT_EQ(transform->GetOutputStreamInfo(0, &info), S_OK);
    constexpr LONGLONG twenty_five_per_second = 400000;
    const int count = drained ? 5 : 25;  // 25 of them span a second
    ComPtr<IMFSample> sample;
    for (int i = 0; i < count; ++i) {
      // Asked before each input, so the request after 24 pictures still finds nothing; the 25th
      // completes 25 * 400000 = 10'000'000 units, one second.
      ASSERT_EQ(take_output(*transform, info.cbSize, &sample), MF_E_TRANSFORM_NEED_MORE_INPUT);
      ASSERT_EQ(transform->ProcessInput(0, sample_at(i, twenty_five_per_second).get(), 0), S_OK);
    }
    if (drained) {
      // Five pictures span only a fifth of a second, so here it is the drain that ends the wait.
      ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    }
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(take_output(*transform, info.cbSize, &sample), S_OK);
      LONGLONG time = 0, duration = 0;
      ASSERT_EQ(sample->GetSampleTime(&time), S_OK);
      ASSERT_EQ(sample->GetSampleDuration(&duration), S_OK);
      EXPECT_EQ(time, i * twenty_five_per_second);
      EXPECT_EQ(duration, twenty_five_per_second);
    }
    EXPECT_EQ(take_output(*transform, info.cbSize, &sample), MF_E_TRANSFORM_NEED_MORE_INPUT);
    if (drained) continue;
    // From then on, one sample per input at once.
    ASSERT_EQ(transform->ProcessInput(0, sample_at(count, twenty_five_per_second).get(), 0), S_OK);
    EXPECT_EQ(take_output(*transform, info.cbSize, &sample), S_OK);
  }
}

using SinkWriter = Started;

// Gives a path in the fixture directory with any file or link left there by an earlier run
// removed, so that checks on existence and create_symlink start from an empty place.
std::string writer_path(const std::string& name) {
  const auto dir = std::filesystem::path(ALPHACUT_FIXTURE_DIR) / "sink_writer";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir / name);
  return (dir / name).string();
}

// Returns the writer and hands the result code out through `hr`, so a test can check both; on a
// refusal the writer is null.
ComPtr<IMFSinkWriter> writer_for(const std::string& path, HRESULT* hr) {
  ComPtr<IMFSinkWriter> writer;
  *hr = MFCreateSinkWriterFromURL(wide_from_native(path).c_str(), nullptr, nullptr, &writer);
  return writer;
}

TEST_F(SinkWriter, RefusesWhatItCannotWriteAsIs) {
  HRESULT hr = S_OK;
  EXPECT_FALSE(writer_for(writer_path("movie.mkv"), &hr));
  EXPECT_EQ(hr, MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  // The parent directory does not exist, and the writer does not create it.
  EXPECT_FALSE(writer_for(writer_path("missing") + "/movie.mp4", &hr));
  EXPECT_EQ(hr, HRESULT_FILE_NOT_FOUND);

  auto writer = writer_for(writer_path("refusals.mp4"), &hr);
  ASSERT_EQ(hr, S_OK);
  DWORD index = 0;
  // From here one writer is taken through its set-up in the wrong order; each refusal leaves it
  // able to go on to the next step.
  EXPECT_EQ(writer->BeginWriting(), MF_E_SINK_NO_STREAMS);
  EXPECT_EQ(writer->AddStream(video_type(MFVideoFormat_NV12).get(), &index), MF_E_INVALIDMEDIATYPE);
  ASSERT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &index), S_OK);
  // The writer has no encoder of its own, so uncompressed input for an H.264 stream is refused;
  // input must already be in the stored format.
  EXPECT_EQ(writer->SetInputMediaType(index, video_type(MFVideoFormat_NV12).get(), nullptr),
            MF_E_TOPO_CODEC_NOT_FOUND);
  // Only one stream was added, so the index after it is out of range.
  EXPECT_EQ(writer->SetInputMediaType(index + 1, video_type(MFVideoFormat_H264).get(), nullptr),
            MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(writer->BeginWriting(), MF_E_INVALIDREQUEST);  // input type still missing
  // BeginWriting has not succeeded, so neither samples nor finalizing are accepted.
  EXPECT_EQ(writer->WriteSample(index, nv12_sample(0, 0).get()), MF_E_INVALIDREQUEST);
  EXPECT_EQ(writer->Finalize(), MF_E_INVALIDREQUEST);
}

TEST_F(SinkWriter, NeedsThePlatformStarted) {
  // Undoes the fixture's start for the length of this test; the MFStartup at the end restores the
  // balance.
  MFShutdown();
  HRESULT hr = S_OK;
  EXPECT_FALSE(writer_for(writer_path("early.mp4"), &hr));
  EXPECT_EQ(hr, MF_E_PLATFORM_NOT_INITIALIZED);
  MFStartup(MF_API_VERSION, MFSTARTUP_NOSOCKET);
}

TEST_F(SinkWriter, StoresEncodedSamplesUnderAnyFileNameAndRefusesTimeGoingBack) {
  // A file name that is not UTF-8 survives the trip through UTF-16.
  const std::string path = writer_path("bytes_\xff\xfe_\xF0\x9F\x8E\xA5.mp4");
  HRESULT hr = S_OK;
  auto writer = writer_for(path, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_FALSE(std::filesystem::exists(path));  // only once complete
  auto transform = encoder();
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(transform->GetOutputCurrentType(0, &type), S_OK);
  DWORD index = 0;
  ASSERT_EQ(writer->AddStream(type.get(), &index), S_OK);
  // The same type on both sides, because samples are stored as the encoder made them.
  ASSERT_EQ(writer->SetInputMediaType(index, type.get(), nullptr), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  // Two pictures 400000 units apart, the first not at zero.
  for (LONGLONG time : {1000, 401000}) {
    ASSERT_EQ(transform->ProcessInput(0, nv12_sample(time, 0).get(), 0), S_OK);
    ComPtr<IMFSample> sample;
    ASSERT_EQ(take_output(*transform, 1 << 20, &sample), S_OK);
    // The real spacing is set only after encoding. Had the input carried it, the encoder would
    // have held the picture back to learn the rate and the request above would have failed.
    sample->SetSampleDuration(400000);
    ASSERT_EQ(writer->WriteSample(index, sample.get()), S_OK);
    if (time == 401000) {
      // Reuses the sample just written at 401000 with an earlier time. The refusal must not spoil
      // the file, since finalizing below still succeeds.
      sample->SetSampleTime(1000);
      EXPECT_EQ(writer->WriteSample(index, sample.get()), E_INVALIDARG);
    }
  }
  ASSERT_EQ(writer->NotifyEndOfSegment(index), S_OK);
  ASSERT_EQ(writer->Finalize(), S_OK);
  EXPECT_EQ(writer->Finalize(), MF_E_INVALIDREQUEST);
  EXPECT_GT(std::filesystem::file_size(path), 0u);
}

// Starts writing one encoded picture into `writer`; the caller finalizes.
void write_one_sample(IMFSinkWriter& writer) {
  // The assertions here only leave this helper, so after a failure the calling test still goes on
  // to its next line.
  auto transform = encoder();
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(transform->GetOutputCurrentType(0, &type), S_OK);
  DWORD index = 0;
  ASSERT_EQ(writer.AddStream(type.get(), &index), S_OK);
  ASSERT_EQ(writer.SetInputMediaType(index, type.get(), nullptr), S_OK);
  ASSERT_EQ(writer.BeginWriting(), S_OK);
  ASSERT_EQ(transform->ProcessInput(0, nv12_sample(0, 0).get(), 0), S_OK);
  ComPtr<IMFSample> sample;
  ASSERT_EQ(take_output(*transform, 1 << 20, &sample), S_OK);
  ASSERT_EQ(writer.WriteSample(index, sample.get()), S_OK);
  ASSERT_EQ(writer.NotifyEndOfSegment(index), S_OK);
}

// The temporary files beside `path`.
std::vector<std::string> temporary_files(const std::string& path) {
  std::vector<std::string> found;
  const std::filesystem::path output(path);
  for (const auto& entry : std::filesystem::directory_iterator(output.parent_path())) {
    // A writer's temporary file sits in the output's own directory and is named after it with
    // ".partial-" and a suffix, so matching the prefix finds those of every writer on this path.
    if (entry.path().filename().string().starts_with(output.filename().string() + ".partial-")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Two writers on one path write files of their own; an existing file, or a symbolic link, stays
// at the path until a writer finishes, and the last to finish leaves its file there.
TEST_F(SinkWriter, EachWriterWritesItsOwnFileAndTheLastToFinishStays) {
  const std::string path = writer_path("shared.mp4");
  // The stream is a temporary object, so the seven bytes are written and the file closed by the
  // end of this line.
  std::ofstream(path) << "earlier";
  HRESULT hr = S_OK;
  auto first = writer_for(path, &hr);
  ASSERT_EQ(hr, S_OK);
  auto second = writer_for(path, &hr);
  ASSERT_EQ(hr, S_OK);
  // The temporary files exist as soon as the writers do, before any sample is written.
  EXPECT_EQ(temporary_files(path).size(), 2u);
  write_one_sample(*first);
  write_one_sample(*second);
  ASSERT_EQ(second->Finalize(), S_OK);
  // More than the seven bytes of "earlier", so the second writer's file has taken its place.
  EXPECT_GT(std::filesystem::file_size(path), 7u);
  // Finishes last although it was created first; finishing must succeed over the other writer's
  // output and leave no temporary file.
  ASSERT_EQ(first->Finalize(), S_OK);
  EXPECT_TRUE(temporary_files(path).empty());

  // A symbolic link at the path is replaced, never written through.
  const std::string link = writer_path("dangling.mp4");
  // The link's target does not exist, so writing through the link would create it.
  std::filesystem::create_symlink(writer_path("nowhere.mp4"), link);
  auto third = writer_for(link, &hr);
  ASSERT_EQ(hr, S_OK);
  write_one_sample(*third);
  ASSERT_EQ(third->Finalize(), S_OK);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(writer_path("nowhere.mp4")));
}

TEST_F(SinkWriter, AWriterReleasedUnfinishedLeavesTheEarlierFile) {
  const std::string path = writer_path("unfinished.mp4");
  std::ofstream(path) << "earlier";
  HRESULT hr = S_OK;
  {
    // The inner scope releases the writer without Finalize, which must discard its temporary file
    // and leave the output path alone.
    auto writer = writer_for(path, &hr);
    ASSERT_EQ(hr, S_OK);
    write_one_sample(*writer);
  }
  // Still the seven bytes of "earlier".
  EXPECT_EQ(std::filesystem::file_size(path), 7u);
  EXPECT_TRUE(temporary_files(path).empty());
}

// Before putting its file in place, Finalize must notice that the temporary name is gone or
// belongs to a different file. Otherwise it could publish someone else's data under the output
// path.
TEST_F(SinkWriter, FinalizeFailsWhenTheTemporaryNameNoLongerNamesItsFile) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    const std::string path = writer_path("moved_away.mp4");
    HRESULT hr = S_OK;
    auto writer = writer_for(path, &hr);
    ASSERT_EQ(hr, S_OK);
    write_one_sample(*writer);
    const std::vector<std::string> temporary = temporary_files(path);
    ASSERT_EQ(temporary.size(), 1u);
    // Only the name goes away; the writer still has its own file open.
    std::filesystem::remove(temporary[0]);
    if (replaced) std::ofstream(temporary[0]) << "another writer's file";
    EXPECT_EQ(writer->Finalize(), HRESULT_FILE_INVALID);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A failed Finalize must not delete a file that is not its own: the replacement stays, and in
    // the other round nothing reappears.
    EXPECT_EQ(std::filesystem::exists(temporary[0]), replaced);
    if (replaced) {  // left as it was
      // The length of the text written above, 21 bytes.
      EXPECT_EQ(std::filesystem::file_size(temporary[0]), 21u);
    }
    // Clears the replacement away for the next run; when the file is already gone this does
    // nothing.
    std::filesystem::remove(temporary[0]);
  }
}

}  // namespace
}  // namespace alphacut::platform
