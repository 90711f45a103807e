// Main-thread cost per frame of the platform layer, the way the program calls it: ReadSample on
// the reading side, ProcessInput followed by ProcessOutput until it asks for more input on the
// writing side. Between frames the thread sleeps for the model's run (--model-ms), which is the
// time background work can use. The last figure is the same for the stages the program runs:
// VideoDecoder::next_frame and VideoEncoder::write_frame, with their own per-frame work included.
//
// usage: bench_platform_overlap [--clip PATH] [--frames N] [--model-ms MS] [--width W --height H]
// Without --clip a clip of the given size is made with the ffmpeg command.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/large_blocks.h"
#include "decoder/mediafoundation/video_decoder.h"
#include "encoder/mediafoundation/video_encoder.h"
#include "platform/api/attributes.h"
#include "platform/api/buffers.h"
#include "platform/api/startup.h"
#include "platform/api/wide_path.h"
#include "platform/read/source_reader.h"
#include "platform/write/h264_transform.h"

namespace {

using namespace alphacut::platform;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string clip;
  int frames = 60;
  double model_ms = 75;
  UINT32 width = 1920;
  UINT32 height = 1080;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--clip") options.clip = value;
    if (key == "--frames") options.frames = std::stoi(value);
    if (key == "--model-ms") options.model_ms = std::stod(value);
    if (key == "--width") options.width = static_cast<UINT32>(std::stoul(value));
    if (key == "--height") options.height = static_cast<UINT32>(std::stoul(value));
  }
  return options;
}

// Returns the path of a clip of the wanted size, or an empty string when the ffmpeg command fails,
// which main checks. The file stays in the temporary directory and is reused by later runs of the
// same size. It is made five frames longer than the run, 65 for the default 60, so that reading
// does not reach the end of the clip.
std::string make_clip(const Options& o) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("platform_overlap_" + std::to_string(o.width) + "x" + std::to_string(o.height) + ".mp4");
  if (std::filesystem::exists(path)) return path.string();
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(o.width) + "x" +
      std::to_string(o.height) + ":rate=30000/1001 -frames:v " + std::to_string(o.frames + 5) +
      " -c:v libx264 -preset veryfast -pix_fmt yuv420p " + path.string();
  if (std::system(command.c_str()) != 0) return {};
  return path.string();
}

// Sleeping leaves the CPU free, so work that the platform layer does on other threads can progress
// here without showing up in the timed calls.
void pretend_model(const Options& o) {
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o.model_ms));
}

struct Summary {
  double mean = 0, median = 0, worst = 0;
};

// Takes its own copy because it sorts. With an even count the median is the upper of the two
// middle values: 1, 2, 3, 4 gives 3. An empty list returns zeros before the division by its size.
Summary summarise(std::vector<double> ms) {
  Summary s;
  if (ms.empty()) return s;
  for (double v : ms) s.mean += v;
  s.mean /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  s.median = ms[ms.size() / 2];
  s.worst = ms.back();
  return s;
}

void print(const char* what, const Summary& s, size_t frames) {
  std::printf("%-28s frames=%zu mean_ms=%.2f median_ms=%.2f worst_ms=%.2f\n", what, frames, s.mean,
              s.median, s.worst);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns false only when the reader cannot be opened or set up. A clip that ends early just
// leaves fewer measurements, and the printed count shows how many there were.
bool bench_reader(const Options& o, const std::string& clip) {
  ComPtr<IMFAttributes> attributes;
  MFCreateAttributes(&attributes, 1);
  // Lets the reader convert decoded pictures itself, which the RGB32 type requested below depends
  // on, so the conversion is part of the measured ReadSample cost.
  attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
  ComPtr<IMFSourceReader> reader;
  if (FAILED(
          MFCreateSourceReaderFromURL(wide_from_native(clip).c_str(), attributes.get(), &reader))) {
    return false;
  }
  ComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  if (FAILED(
          reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, type.get()))) {
    return false;
  }
  std::vector<double> costs;
  for (int i = 0; i < o.frames; ++i) {
    DWORD flags = 0;
    LONGLONG time = 0;
    ComPtr<IMFSample> sample;
    const auto start = Clock::now();
    const HRESULT hr =
        reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, &sample);
    const double ms = since(start);
    // The end of the stream is reported as success without a sample, so the result code alone
    // would not stop the loop.
    if (FAILED(hr) || !sample) break;
    if (i > 0) costs.push_back(ms);  // the first read also fills the pipeline
    pretend_model(o);
  }
  print("ReadSample", summarise(costs), costs.size());
  return true;
}

// Describes one picture format for both sides of the encoder: the H.264 output and the NV12 input
// must agree on size and rate, so both are built here and differ only in the subtype.
ComPtr<IMFMediaType> video_type(REFGUID subtype, const Options& o) {
  ComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  // Four bits a pixel, capped at 20 million: 1920x1080 asks for 8294400, while 3840x2160 would
  // come to 33177600 and gets the cap.
  type->SetUINT32(MF_MT_AVG_BITRATE, std::min<UINT32>(20'000'000, o.width * o.height * 4));
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  type->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(o.width, o.height));
  type->SetUINT64(MF_MT_FRAME_RATE, pack_2x32(30000, 1001));
  type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack_2x32(1, 1));
  return type;
}

// An NV12 mask picture: a soft gray shape that moves from frame to frame, like a matte.
ComPtr<IMFSample> mask_sample(const Options& o, int index) {
  // NV12 holds a full-size luma plane followed by interleaved chroma of half that size, so
  // 1920x1080 needs 3110400 bytes.
  const DWORD size = o.width * o.height * 3 / 2;
  ComPtr<IMFMediaBuffer> buffer;
  MFCreateMemoryBuffer(size, &buffer);
  BYTE* data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  // The band starts a third of the way across and moves 8 pixels a frame. At width 1920, frame 0
  // is centred on 640, white within 320 pixels of it, gray up to 384 and black beyond.
  const UINT32 centre = o.width / 3 + static_cast<UINT32>(index) * 8;
  for (UINT32 y = 0; y < o.height; ++y) {
    for (UINT32 x = 0; x < o.width; ++x) {
      // The smaller value is taken from the larger because the type is unsigned and a negative
      // difference would wrap to a huge distance.
      const UINT32 d = x > centre ? x - centre : centre - x;
      data[size_t{y} * o.width + x] = d < o.width / 6 ? 235 : d < o.width / 5 ? 126 : 16;
    }
  }
  // 128 is the neutral chroma value, which keeps the picture gray.
  std::fill(data + size_t{o.width} * o.height, data + size, BYTE{128});
  buffer->SetCurrentLength(size);
  buffer->Unlock();
  ComPtr<IMFSample> sample;
  MFCreateSample(&sample);
  // Times are in units of 100 ns. One frame at 30000/1001 per second lasts 333666.7 of them,
  // rounded to 333667.
  sample->SetSampleTime(index * 333667LL);
  sample->SetSampleDuration(333667);
  sample->AddBuffer(buffer);
  return sample;
}

// Takes every sample the transform has ready; counts them.
int collect(IMFTransform& transform, DWORD size) {
  int taken = 0;
  for (;;) {
    // The caller provides the output sample, so a new one is made for each attempt, including the
    // last one that comes back unused. That cost is part of the figure bench_encoder reports.
    MFT_OUTPUT_DATA_BUFFER data{};
    ComPtr<IMFMediaBuffer> buffer;
    MFCreateMemoryBuffer(size, &buffer);
    MFCreateSample(&data.pSample);
    data.pSample->AddBuffer(buffer);
    DWORD status = 0;
    // The usual way out is the transform asking for more input, but any other failure ends the
    // loop as well. bench_encoder notices lost pictures by comparing the total with the number of
    // frames.
    if (transform.ProcessOutput(0, 1, &data, &status) != S_OK) return taken;
    ++taken;
  }
}

bool bench_encoder(const Options& o) {
  ComPtr<IMFTransform> transform;
  if (FAILED(CoCreateInstance(CLSID_MSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, &transform))) {
    return false;
  }
  ComPtr<ICodecAPI> codec;
  transform->QueryInterface(&codec);
  // B pictures refer to later ones and would make the encoder hold pictures back; without them,
  // and with low latency on, output can follow its input closely.
  VARIANT no_b{VT_UI4, 0, 0}, low_latency{VT_BOOL, 0, VARIANT_TRUE};
  codec->SetValue(&CODECAPI_AVEncMPVDefaultBPictureCount, &no_b);
  codec->SetValue(&CODECAPI_AVLowLatencyMode, &low_latency);
  // The H.264 encoder needs its output type before it accepts an input type, so the order of these
  // two calls matters.
  if (FAILED(transform->SetOutputType(0, video_type(MFVideoFormat_H264, o).get(), 0)) ||
      FAILED(transform->SetInputType(0, video_type(MFVideoFormat_NV12, o).get(), 0))) {
    return false;
  }
  // Asked for after the types are set, because the buffer size needed for a coded picture depends
  // on them.
  MFT_OUTPUT_STREAM_INFO info{};
  transform->GetOutputStreamInfo(0, &info);
  std::vector<ComPtr<IMFSample>> pictures;
  // All pictures are drawn before the clock starts so that making them is not measured. They take
  // memory at once: 60 frames of 1920x1080 come to about 187 MB.
  for (int i = 0; i < o.frames; ++i) pictures.push_back(mask_sample(o, i));
  std::vector<double> costs;
  int outputs = 0;
  const auto whole = Clock::now();
  for (int i = 0; i < o.frames; ++i) {
    const auto start = Clock::now();
    if (FAILED(transform->ProcessInput(0, pictures[i].get(), 0))) return false;
    // Ready output is taken after each input, since a transform may refuse further input while
    // output is waiting.
    outputs += collect(*transform, info.cbSize);
    costs.push_back(since(start));
    pictures[i].reset();
    pretend_model(o);
  }
  const auto drain_start = Clock::now();
  // Announces that no more input will come, then asks for everything still held, so the last
  // collect can pick up the remaining pictures.
  transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
  transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
  outputs += collect(*transform, info.cbSize);
  const double drain = since(drain_start);
  print("ProcessInput+ProcessOutput", summarise(costs), costs.size());
  // total_s includes the pauses, which at the defaults already make up 60 times 75 ms, or 4.5 s.
  std::printf("%-28s outputs=%d drain_ms=%.2f total_s=%.2f\n", "encoder", outputs, drain,
              since(whole) / 1000);
  // Every input picture must have produced exactly one output.
  return outputs == o.frames;
}

// The stages: a frame decoded, a mask of the same size written, the model's pause in between.
bool bench_stages(const Options& o, const std::string& clip) {
  auto decoder = alphacut::open_video_decoder(clip, std::nullopt);
  const auto output = std::filesystem::temp_directory_path() / "platform_overlap_mask.mp4";
  auto encoder = alphacut::create_video_encoder(output.string());
  if (!decoder || !encoder) return false;
  std::vector<double> reads, writes;
  for (int i = 0; i < o.frames; ++i) {
    auto start = Clock::now();
    auto frame = (*decoder)->next_frame();
    const double read = since(start);
    // The outer test catches a decoding error and the inner one the end of the clip; either stops
    // the loop and the figures gathered so far are still printed.
    if (!frame || !*frame) break;
    pretend_model(o);
    start = Clock::now();
    // The decoded frame itself is handed to the encoder, so no time goes into making a separate
    // mask.
    if (!(*encoder)->write_frame(**frame)) return false;
    // The first frame is left out of both lists, as in bench_reader, so that start-up work does
    // not distort the averages.
    if (i > 0) {
      reads.push_back(read);
      writes.push_back(since(start));
    }
  }
  // Work the encoder put off until the end shows up here, so it is timed apart from the per-frame
  // figures.
  const auto start = Clock::now();
  const bool finished = static_cast<bool>((*encoder)->finalize());
  const double finalize = since(start);
  print("VideoDecoder::next_frame", summarise(reads), reads.size());
  print("VideoEncoder::write_frame", summarise(writes), writes.size());
  std::printf("%-28s finalize_ms=%.2f\n", "stages", finalize);
  // Destroys the encoder before its output file is removed, so that it no longer holds the file.
  encoder->reset();
  std::filesystem::remove(output);
  return finished;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator setting the program makes at start-up, so frame-sized buffers cost what they
  // cost in the program.
  alphacut::keep_large_heap_blocks();
  const Options options = parse(argc, argv);
  const std::string clip = options.clip.empty() ? make_clip(options) : options.clip;
  if (clip.empty()) {
    std::fprintf(stderr, "could not make a clip\n");
    return 1;
  }
  // COM comes up before Media Foundation, and both are shut down in reverse order below. The
  // benchmarks keep their interfaces in local variables, so all of them are released before
  // MFShutdown.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  MFStartup(MF_API_VERSION, MFSTARTUP_NOSOCKET);
  std::printf("size=%ux%u model_ms=%.1f\n", options.width, options.height, options.model_ms);
  // The first benchmark that fails stops the ones after it, but the shutdown calls still run.
  const bool ok =
      bench_reader(options, clip) && bench_encoder(options) && bench_stages(options, clip);
  MFShutdown();
  CoUninitialize();
  if (!ok) std::fprintf(stderr, "platform call failed\n");
  return ok ? 0 : 1;
}
