// NV12 conversion of one mask frame at common sizes: from BGRA pixels, and from the gray frame the
// engine hands on.
#include <benchmark/benchmark.h>

#include "encoder/nv12.h"

namespace {

// Shares its name with the function it measures, so the call in the loop needs the alphacut
// qualifier to reach the converter.
void bgra_to_nv12(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  std::vector<uint8_t> bgra(size_t{width} * height * 4);
  // The low byte of i * 7 takes all 256 values before it repeats, because 7 is odd.
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    auto nv12 = alphacut::bgra_to_nv12(bgra, width * 4, width, height);
    benchmark::DoNotOptimize(nv12);
  }
  // Counts input bytes, four per pixel, while gray_nv12_picture counts one. At 1920x1080 that is
  // 8294400 against 2073600, so compare the two by time, not by bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bgra.size());
}
BENCHMARK(bgra_to_nv12)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160});

void gray_nv12_picture(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  // Filled before it is moved into the frame, which is built once outside the timed loop.
  alphacut::PixelBytes gray(size_t{width} * height);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(i * 7);
  const auto time = alphacut::MediaTimestamp::create(0, 30).value();
  const auto frame =
      alphacut::VideoFrame::new_gray(width, height, width, time, std::move(gray)).value();
  for (auto _ : state) {
    auto nv12 = alphacut::nv12_picture(frame);
    benchmark::DoNotOptimize(nv12);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width * height);
}
BENCHMARK(gray_nv12_picture)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160});

}  // namespace
