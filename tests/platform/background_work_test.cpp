// What the reading and writing workers add to the platform layer: each is joined when its owner
// goes mid-stream, pictures keep their order and times across a change of output size, a failure
// reaches the caller at the picture where the decoder met it, a drain gives back every picture in
// order, and neither queue grows past its depth.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/api/startup.h"
#include "platform/read/decode_ahead.h"
#include "platform/read/source_reader.h"
#include "platform/testing/fault_plan.h"
#include "platform/write/encode_behind.h"
#include "platform/write/h264_transform.h"
#include "reader_fixture.h"
#include "writer_fixture.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace alphacut::platform {
namespace {

using alphacut::testing::clip;

size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// The process's thread count once it is back down to `count` (a thread that was joined may take a
// moment to leave the task list), or the count it stayed at.
size_t settled_threads(size_t count) {
  for (int i = 0; i < 300 && thread_count() > count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return thread_count();
}

// Gives a worker the chance to run ahead of the caller.
void let_workers_run() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// --- Reading side ---

ComPtr<IMFSourceReader> open_rgb32(const std::string& name, UINT32 width = 0, UINT32 height = 0) {
  ComPtr<IMFAttributes> attributes;
  MFCreateAttributes(&attributes, 1);
  attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
  ComPtr<IMFSourceReader> reader;
  EXPECT_EQ(
      MFCreateSourceReaderFromURL(wide_from_native(clip(name)).c_str(), attributes.get(), &reader),
      S_OK);
  if (!reader) return nullptr;
  ComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  if (width != 0) type->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(width, height));
  EXPECT_EQ(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, type.get()),
            S_OK);
  return reader;
}

struct Read {
  HRESULT hr = S_OK;
  DWORD flags = 0;
  LONGLONG time = 0;
  DWORD length = 0;  // of the sample's buffer
};

Read read_one(IMFSourceReader& reader) {
  Read read;
  ComPtr<IMFSample> sample;
  read.hr = reader.ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &read.flags,
                              &read.time, &sample);
  ComPtr<IMFMediaBuffer> buffer;
  if (sample && SUCCEEDED(sample->GetBufferByIndex(0, &buffer))) {
    buffer->GetCurrentLength(&read.length);
  }
  return read;
}

// Every read up to and including the first that brings no picture.
std::vector<Read> read_to_end(IMFSourceReader& reader, bool slowly = false) {
  std::vector<Read> reads;
  for (int i = 0; i < 100; ++i) {
    reads.push_back(read_one(reader));
    if (reads.back().flags != 0) break;
    if (slowly) let_workers_run();
  }
  return reads;
}

TEST(ReaderWorker, GoingMidStreamLeavesNoThreadBehind) {
  const auto use_reader = [](int reads) {
    auto reader = open_rgb32("bframes.mp4");  // 20 pictures
    ASSERT_TRUE(reader);
    for (int i = 0; i < reads; ++i) read_one(*reader);
    let_workers_run();  // the worker is now waiting for room, or finished
  };
  use_reader(0);  // threads a runtime starts once, for good, are there before the count
  let_workers_run();
  const size_t baseline = thread_count();
  for (int reads : {0, 1, 5, 25}) {
    SCOPED_TRACE(reads);
    use_reader(reads);
    EXPECT_EQ(settled_threads(baseline), baseline);
  }
}

TEST(ReaderWorker, ANewOutputSizeMidStreamKeepsEveryPictureInItsPlace) {
  const auto whole = read_to_end(*open_rgb32("bframes.mp4"));
  ASSERT_EQ(whole.size(), 21u);

  auto reader = open_rgb32("bframes.mp4");
  ASSERT_TRUE(reader);
  std::vector<Read> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(read_one(*reader));
  let_workers_run();  // pictures wait, converted at the old size
  ComPtr<IMFMediaType> half;
  MFCreateMediaType(&half);
  half->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  half->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  half->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(32, 24));
  ASSERT_EQ(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, half.get()),
            S_OK);
  for (const Read& read : read_to_end(*reader)) reads.push_back(read);

  ASSERT_EQ(reads.size(), whole.size());
  for (size_t k = 0; k < reads.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(reads[k].flags, whole[k].flags);
    EXPECT_EQ(reads[k].time, whole[k].time);
    if (reads[k].flags == 0) {
      EXPECT_EQ(reads[k].length, k < 3 ? 64u * 48 * 4 : 32u * 24 * 4);
    }
  }
}

TEST(ReaderWorker, AFailureArrivesAtThePictureWhereTheDecoderMetIt) {
  for (const char* name : {"truncated.mp4", "cut_at_sample.mp4"}) {
    SCOPED_TRACE(name);
    // The decoder on its own, one picture per call, says where the stream fails.
    std::unique_ptr<StreamDecoder> decoder;
    ASSERT_EQ(StreamDecoder::open(clip(name), false, &decoder), S_OK);
    FrameHandle frame(av_frame_alloc());
    int64_t time = 0;
    bool end = false;
    HRESULT failure = S_OK;
    std::vector<LONGLONG> good;
    while (SUCCEEDED(failure = decoder->decode_next(frame.get(), &time, &end)) && !end) {
      good.push_back(time);
      av_frame_unref(frame.get());
    }
    ASSERT_TRUE(FAILED(failure));

    // Read at once and read slowly, with the worker long past the failure.
    for (bool slowly : {false, true}) {
      auto reader = open_rgb32(name);
      ASSERT_TRUE(reader);
      const auto reads = read_to_end(*reader, slowly);
      ASSERT_EQ(reads.size(), good.size() + 1) << "slowly " << slowly;
      for (size_t k = 0; k < good.size(); ++k) EXPECT_EQ(reads[k].time, good[k]);
      EXPECT_EQ(reads.back().hr, failure);
      EXPECT_EQ(reads.back().flags, DWORD{MF_SOURCE_READERF_ERROR});
      EXPECT_EQ(read_one(*reader).hr, failure);  // and it stays
    }
  }
}

TEST(ReaderWorker, FaultPlansStillSeeEveryRead) {
  // The third read reports the error flag alone; the picture it would have had comes next.
  const auto whole = read_to_end(*open_rgb32("bframes.mp4"));
  testing::FaultPlan plan;
  plan.set_value("source_reader.error_flag_at", 2)
      .fail("IMFSourceReader::ReadSample", E_FAIL, {4, 1});
  auto reader = open_rgb32("bframes.mp4");
  ASSERT_TRUE(reader);
  let_workers_run();
  const Read reads[] = {read_one(*reader), read_one(*reader), read_one(*reader),
                        read_one(*reader), read_one(*reader), read_one(*reader)};
  EXPECT_EQ(reads[0].time, whole[0].time);
  EXPECT_EQ(reads[1].time, whole[1].time);
  EXPECT_EQ(reads[2].flags, DWORD{MF_SOURCE_READERF_ERROR});
  EXPECT_EQ(reads[3].time, whole[2].time);
  EXPECT_EQ(reads[4].hr, E_FAIL);
  EXPECT_EQ(reads[5].time, whole[3].time);
  EXPECT_EQ(plan.calls("IMFSourceReader::ReadSample"), 6u);
}

struct AheadCase {
  size_t max_depth;
  size_t budget_pictures;
  size_t most_waiting;
};

class ReaderWorkerDepth : public ::testing::TestWithParam<AheadCase> {};

TEST_P(ReaderWorkerDepth, DecodesNoFurtherAheadThanItsDepth) {
  constexpr size_t kPicture = 64 * 48 * 4;
  const AheadCase c = GetParam();
  std::unique_ptr<StreamDecoder> decoder;
  ASSERT_EQ(StreamDecoder::open(clip("bframes.mp4"), false, &decoder), S_OK);
  RgbConverter converter;
  DecodeAhead ahead(*decoder, converter, c.max_depth, c.budget_pictures * kPicture);
  ahead.start(64, 48);
  size_t most = 0;
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, ahead.waiting());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(most, c.most_waiting);
  LONGLONG previous = -1;
  for (int k = 0; k < 20; ++k) {
    const DecodedPicture picture = ahead.next();
    ASSERT_EQ(picture.hr, S_OK) << k;
    ASSERT_FALSE(picture.end) << k;
    EXPECT_GT(picture.time, previous);
    EXPECT_EQ(picture.converted.layout.stride, 64u * 4);
    EXPECT_EQ(picture.converted.bytes.size(), 64u * 48 * 4 + kLibrarySpareBytes);
    previous = picture.time;
  }
  EXPECT_TRUE(ahead.next().end);
  EXPECT_TRUE(ahead.next().end);
}

// Budgets in pictures: the depth is what fits, at least one, at most the maximum.
INSTANTIATE_TEST_SUITE_P(Budgets, ReaderWorkerDepth,
                         ::testing::Values(AheadCase{2, 100, 2}, AheadCase{3, 3, 3},
                                           AheadCase{3, 2, 2}, AheadCase{2, 1, 1},
                                           AheadCase{2, 0, 1}));

// --- Writing side ---

constexpr LONGLONG kDuration = 400000;

// A low-latency transform that encodes on its worker even at this small size.
ComPtr<IMFTransform> threaded_encoder() {
  testing::FaultPlan plan;
  plan.set_value("h264_encoder.worker_min_pixels", 0);
  ComPtr<IMFTransform> transform;
  EXPECT_EQ(CoCreateInstance(CLSID_MSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, &transform),
            S_OK);
  ComPtr<ICodecAPI> codec;
  EXPECT_EQ(transform->QueryInterface(&codec), S_OK);
  VARIANT no_b{VT_UI4, 0, 0}, low_latency{VT_BOOL, 0, VARIANT_TRUE};
  codec->SetValue(&CODECAPI_AVEncMPVDefaultBPictureCount, &no_b);
  codec->SetValue(&CODECAPI_AVLowLatencyMode, &low_latency);
  EXPECT_EQ(transform->SetOutputType(0, video_type(MFVideoFormat_H264).get(), 0), S_OK);
  EXPECT_EQ(transform->SetInputType(0, video_type(MFVideoFormat_NV12).get(), 0), S_OK);
  return transform;
}

ComPtr<IMFSample> nv12_sample(LONGLONG time) {
  ComPtr<IMFMediaBuffer> buffer;
  MFCreateMemoryBuffer(kWidth * kHeight * 3 / 2, &buffer);
  BYTE* data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  std::fill(data, data + kWidth * kHeight * 3 / 2, static_cast<BYTE>(16 + time % 200));
  buffer->SetCurrentLength(kWidth * kHeight * 3 / 2);
  buffer->Unlock();
  ComPtr<IMFSample> sample;
  MFCreateSample(&sample);
  sample->SetSampleTime(time);
  sample->SetSampleDuration(kDuration);
  sample->AddBuffer(buffer);
  return sample;
}

// Takes every sample the transform has ready; appends their times and durations.
HRESULT collect(IMFTransform& transform, std::vector<std::pair<LONGLONG, LONGLONG>>* out) {
  for (;;) {
    MFT_OUTPUT_DATA_BUFFER data{};
    ComPtr<IMFMediaBuffer> buffer;
    MFCreateMemoryBuffer(1 << 16, &buffer);
    MFCreateSample(&data.pSample);
    data.pSample->AddBuffer(buffer);
    DWORD status = 0;
    const HRESULT hr = transform.ProcessOutput(0, 1, &data, &status);
    if (hr != S_OK) return hr;
    LONGLONG time = -1, duration = -1;
    data.pSample->GetSampleTime(&time);
    data.pSample->GetSampleDuration(&duration);
    out->emplace_back(time, duration);
  }
}

using EncoderWorker = Started;

TEST_F(EncoderWorker, DrainGivesBackEveryPictureInOrder) {
  auto transform = threaded_encoder();
  std::vector<std::pair<LONGLONG, LONGLONG>> expected, outputs;
  for (LONGLONG i = 0; i < 12; ++i) {
    const LONGLONG time = 1'000'000 + i * kDuration;
    ASSERT_EQ(transform->ProcessInput(0, nv12_sample(time).get(), 0), S_OK);
    expected.emplace_back(time, kDuration);
    // Whatever is ready now, which may be nothing while the worker is busy.
    ASSERT_EQ(collect(*transform, &outputs), MF_E_TRANSFORM_NEED_MORE_INPUT);
  }
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  EXPECT_EQ(collect(*transform, &outputs), MF_E_TRANSFORM_NEED_MORE_INPUT);
  EXPECT_EQ(outputs, expected);
  EXPECT_EQ(transform->ProcessInput(0, nv12_sample(0).get(), 0), MF_E_NOTACCEPTING);

  // A new stream after the drain starts a fresh worker.
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  ASSERT_EQ(transform->ProcessInput(0, nv12_sample(0).get(), 0), S_OK);
  ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  outputs.clear();
  EXPECT_EQ(collect(*transform, &outputs), MF_E_TRANSFORM_NEED_MORE_INPUT);
  EXPECT_EQ(outputs.size(), 1u);
}

TEST_F(EncoderWorker, GoingMidStreamLeavesNoThreadBehind) {
  threaded_encoder()
      .reset();  // threads a runtime starts once, for good, are there before the count
  let_workers_run();
  const size_t baseline = thread_count();
  const struct {
    const char* label;
    int pictures;
    bool drain;
    bool flush;
  } cases[] = {
      {"nothing handed in", 0, false, false},
      {"pictures waiting", 8, false, false},
      {"drained, nothing taken", 8, true, false},
      {"flushed", 8, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto transform = threaded_encoder();
      for (int i = 0; i < c.pictures; ++i) {
        ASSERT_EQ(transform->ProcessInput(0, nv12_sample(i * kDuration).get(), 0), S_OK);
      }
      if (c.drain) {
        ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
      }
      if (c.flush) {
        ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
      }
    }
    EXPECT_EQ(settled_threads(baseline), baseline);
  }
}

// A libx264 codec like the transform's, for driving the worker directly.
CodecContextHandle open_x264(int width, int height) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  CodecContextHandle context(avcodec_alloc_context3(codec));
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_NV12;
  context->time_base = AVRational{1, 10'000'000};
  context->max_b_frames = 0;
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  EXPECT_EQ(avcodec_open2(context.get(), codec, nullptr), 0);
  return context;
}

FrameHandle grey_frame(int width, int height, int64_t pts) {
  FrameHandle frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_NV12;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame.get(), 0);
  std::fill_n(frame->data[0], frame->linesize[0] * height, static_cast<uint8_t>(pts % 200 + 16));
  std::fill_n(frame->data[1], frame->linesize[1] * height / 2, uint8_t{128});
  frame->pts = pts;
  return frame;
}

TEST(EncodeBehindQueue, AFullQueueMakesTheCallerWaitInsteadOfGrowing) {
  // Pictures big enough that handing them in is far quicker than encoding them.
  constexpr int width = 1280, height = 720, pictures = 8;
  EncodeBehind encoder(open_x264(width, height), /*threaded=*/true, /*depth=*/2);
  size_t most = 0;
  for (int i = 0; i < pictures; ++i) {
    ASSERT_EQ(encoder.submit(grey_frame(width, height, i)), S_OK);
    most = std::max(most, encoder.waiting());
  }
  EXPECT_LE(most, 2u);
  ASSERT_EQ(encoder.drain(), S_OK);
  size_t ready = 0;
  ASSERT_EQ(encoder.ready(/*wait=*/true, &ready), S_OK);
  ASSERT_EQ(ready, size_t{pictures});
  for (int i = 0; i < pictures; ++i) {
    EXPECT_EQ(encoder.front().pts, i);
    encoder.pop();
  }
}

}  // namespace
}  // namespace alphacut::platform
