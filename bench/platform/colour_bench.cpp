// CPU per picture of the reader's colour conversion (decoded picture to BGRA at its own size) at
// 1080p and 4K, for the formats decoders hand out. `BM_Converter` is the reader's converter as the
// program runs it; `BM_ScalerNearestChroma` is the scaler set up as the reader once used it (its
// same-size path repeats chroma over pairs of pixels), the figure the converter replaced;
// `BM_ScalerInterpolated` is the scaler with the settings under which it interpolates chroma.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/read/rgb_converter.h"

namespace alphacut::platform {
namespace {

constexpr AVPixelFormat kFormats[] = {AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ420P,
                                      AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,
                                      AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_GRAY8};

// A picture of smooth ramps in every plane, BT.709.
FrameHandle make_picture(AVPixelFormat format, int width, int height) {
  FrameHandle frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->colorspace = AVCOL_SPC_BT709;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  for (AVBufferRef* buffer : frame->buf) {
    if (buffer == nullptr) continue;
    for (size_t i = 0; i < buffer->size; ++i) buffer->data[i] = uint8_t(16 + (i * 7 / 64) % 200);
  }
  if (format == AV_PIX_FMT_YUV420P10LE) {  // keep samples within 10 bits
    for (AVBufferRef* buffer : frame->buf) {
      if (buffer != nullptr) {
        for (size_t i = 1; i < buffer->size; i += 2) buffer->data[i] &= 3;
      }
    }
  }
  return frame;
}

void set_label(benchmark::State& state, AVPixelFormat format, int height) {
  state.SetLabel(std::string(av_get_pix_fmt_name(format)) + " " + std::to_string(height) + "p");
}

void BM_Converter(benchmark::State& state) {
  const AVPixelFormat format = kFormats[state.range(0)];
  const int width = int(state.range(1)), height = int(state.range(2));
  const FrameHandle frame = make_picture(format, width, height);
  RgbConverter converter;
  for (auto _ : state) {
    ConvertedPicture out;
    if (FAILED(converter.convert(*frame, width, height, &out))) state.SkipWithError("convert");
    benchmark::DoNotOptimize(out.bytes.data());
  }
  set_label(state, format, height);
}

void scaler_run(benchmark::State& state, int flags) {
  const AVPixelFormat format = kFormats[state.range(0)];
  const int width = int(state.range(1)), height = int(state.range(2));
  const FrameHandle frame = make_picture(format, width, height);
  ScaleContextHandle context(sws_getContext(width, height, format, width, height, AV_PIX_FMT_BGRA,
                                            flags, nullptr, nullptr, nullptr));
  RgbLayout layout;
  if (!context || FAILED(converted_layout(width, height, &layout))) {
    state.SkipWithError("set-up");
    return;
  }
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context.get(), coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  PictureBytes bytes(size_t{layout.stride} * layout.height + layout.trailing);
  uint8_t* destination[4] = {bytes.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {int(layout.stride), 0, 0, 0};
  for (auto _ : state) {
    sws_scale(context.get(), frame->data, frame->linesize, 0, height, destination, strides);
    benchmark::DoNotOptimize(bytes.data());
  }
  set_label(state, format, height);
}

void BM_ScalerNearestChroma(benchmark::State& state) {
  scaler_run(state, SWS_BILINEAR | SWS_FULL_CHR_H_INT);
}
void BM_ScalerInterpolated(benchmark::State& state) {
  scaler_run(state, SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND |
                        SWS_BITEXACT);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int f = 0; f < int(std::size(kFormats)); ++f) {
    b->Args({f, 1920, 1080});
    b->Args({f, 3840, 2160});
  }
  b->ArgNames({"format", "w", "h"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Converter)->Apply(sizes);
BENCHMARK(BM_ScalerNearestChroma)->Apply(sizes);
BENCHMARK(BM_ScalerInterpolated)->Apply(sizes);

}  // namespace
}  // namespace alphacut::platform

BENCHMARK_MAIN();
