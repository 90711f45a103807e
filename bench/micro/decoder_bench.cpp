// Decoded-buffer conversion at 1080p: the copy of a top-down buffer, the flip of a bottom-up one,
// and the software resize to 720p on its own and inside the conversion.
#include <benchmark/benchmark.h>

#include "bench_frames.h"
#include "decoder/buffer_conversion.h"

namespace alphacut::bench {
namespace {

// A decoder buffer with rows padded to a 64-byte multiple, as hardware decoders tend to hand out.
constexpr uint32_t kPaddedStride = kWidth * 4 + 64;

void convert(benchmark::State& state, bool top_down, ResizeRequest resize,
             VideoRotation rotation = VideoRotation::None) {
  const auto buffer = noise_bytes(size_t{kPaddedStride} * kHeight);
  const BufferLayout layout{kPaddedStride, top_down};
  for (auto _ : state) {
    auto frame = convert_decoded_buffer(buffer, layout, kWidth, kHeight, resize, rotation, stamp());
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void BM_ConvertTopDown(benchmark::State& state) {
  convert(state, true, {});
}
void BM_ConvertBottomUp(benchmark::State& state) {
  convert(state, false, {});
}
void BM_ConvertTopDownResize720p(benchmark::State& state) {
  convert(state, true, {true, 1280, 720});
}
void BM_ConvertBottomUpResize720p(benchmark::State& state) {
  convert(state, false, {true, 1280, 720});
}
// A portrait phone video: the copy, then a quarter turn.
void BM_ConvertTopDownRotate90(benchmark::State& state) {
  convert(state, true, {}, VideoRotation::Rotate90);
}

void BM_ResizeBilinear1080pTo720p(benchmark::State& state) {
  const auto source = noise_bytes(size_t{kWidth} * 4 * kHeight);
  for (auto _ : state) {
    auto frame = resize_bilinear(source, kWidth, kHeight, kWidth * 4, 1280, 720, stamp());
    benchmark::DoNotOptimize(frame);
  }
}

BENCHMARK(BM_ConvertTopDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertBottomUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertTopDownResize720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertBottomUpResize720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertTopDownRotate90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeBilinear1080pTo720p)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace alphacut::bench
