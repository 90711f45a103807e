// The engine's work around the model run at 1080p: the image tensor in both precisions, the mask
// from an alpha at the frame's size (what the network returns) and from a quarter-size alpha, and
// one frame's whole overhead (conversion, image, mask) on the main thread in both precisions.
#include <benchmark/benchmark.h>

#include <random>

#include "base/half_float.h"
#include "bench_frames.h"
#include "decoder/buffer_conversion.h"
#include "engine/onnx/rvm_image.h"
#include "engine/onnx/rvm_mask.h"

namespace alphacut::bench {
namespace {

VideoFrame noise_frame() {
  return VideoFrame::new_bgra(kWidth, kHeight, kWidth * 4, stamp(),
                              noise_bytes(size_t{kWidth} * 4 * kHeight))
      .value();
}

// A smooth matte with values slightly outside 0..1, as a network returns it.
std::vector<float> alpha_f32(uint64_t width, uint64_t height) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-0.05f, 1.05f);
  std::vector<float> alpha(width * height);
  for (auto& a : alpha) a = dist(rng);
  return alpha;
}

std::vector<uint16_t> alpha_f16(uint64_t width, uint64_t height) {
  std::vector<uint16_t> alpha;
  for (float a : alpha_f32(width, height)) alpha.push_back(float_to_half(a));
  return alpha;
}

void BM_ImageF32(benchmark::State& state) {
  const VideoFrame frame = noise_frame();
  std::vector<float> image;  // kept across frames, as the engine keeps it
  for (auto _ : state) benchmark::DoNotOptimize(fill_rvm_image(frame, image));
}

void BM_ImageF16(benchmark::State& state) {
  const VideoFrame frame = noise_frame();
  std::vector<uint16_t> image;
  for (auto _ : state) benchmark::DoNotOptimize(fill_rvm_image(frame, image));
}

// state.range(0): the alpha's size divisor (1: the frame's own size, 4: a quarter on each side).
template <typename Element>
void mask(benchmark::State& state, const std::vector<Element>& values) {
  const uint64_t divisor = static_cast<uint64_t>(state.range(0));
  const VideoFrame frame = noise_frame();
  const AlphaPlane<Element> alpha{values, kHeight / divisor, kWidth / divisor};
  for (auto _ : state) benchmark::DoNotOptimize(rvm_mask(alpha, frame));
}

void BM_MaskF32(benchmark::State& state) {
  const uint64_t divisor = static_cast<uint64_t>(state.range(0));
  mask(state, alpha_f32(kWidth / divisor, kHeight / divisor));
}

void BM_MaskF16(benchmark::State& state) {
  const uint64_t divisor = static_cast<uint64_t>(state.range(0));
  mask(state, alpha_f16(kWidth / divisor, kHeight / divisor));
}

// Everything the main thread does for one frame besides the model run and the encoder: the
// top-down buffer copied into a frame, the image tensor built, the full-size alpha made a mask.
template <typename Element>
void frame_overhead(benchmark::State& state, const std::vector<Element>& values) {
  const auto buffer = noise_bytes(size_t{kWidth} * 4 * kHeight);
  const AlphaPlane<Element> alpha{values, kHeight, kWidth};
  std::vector<Element> image;
  for (auto _ : state) {
    auto frame = convert_decoded_buffer(buffer, {kWidth * 4, true}, kWidth, kHeight, {},
                                        VideoRotation::None, stamp())
                     .value();
    benchmark::DoNotOptimize(fill_rvm_image(frame, image));
    benchmark::DoNotOptimize(rvm_mask(alpha, frame));
  }
}

void BM_FrameOverheadF32(benchmark::State& state) {
  frame_overhead(state, alpha_f32(kWidth, kHeight));
}

void BM_FrameOverheadF16(benchmark::State& state) {
  frame_overhead(state, alpha_f16(kWidth, kHeight));
}

BENCHMARK(BM_ImageF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageF16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskF32)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskF16)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameOverheadF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameOverheadF16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace alphacut::bench
