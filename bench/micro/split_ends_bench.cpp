// The full-size ends of a split run, which the engine computes beside the cut network: the head
// (the frame scaled down to the working resolution with the graph's sampling) and the fused tail
// (the refiner's coefficients applied to the frame, to the mask or the cutout's planes), at 1080p
// ratio 0.25 and 4K ratio 0.125 (both a 480x270 working resolution), f32 and f16 models.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_frames.h"
#include "engine/onnx/rvm_split_ends.h"

namespace alphacut::bench {
namespace {

struct Size {
  uint32_t width;
  uint32_t height;
};

// state.range(0): 0 for 1920x1080, 1 for 3840x2160.
Size frame_size(const benchmark::State& state) {
  return state.range(0) == 0 ? Size{1920, 1080} : Size{3840, 2160};
}

VideoFrame frame_of(Size size) {
  return VideoFrame::new_bgra(size.width, size.height, size.width * 4, stamp(),
                              noise_bytes(size_t{size.width} * 4 * size.height))
      .value();
}

constexpr uint32_t kLowWidth = 480;
constexpr uint32_t kLowHeight = 270;

// Coefficients that keep most alpha values inside 0..1, as a trained refiner's do.
std::vector<float> coefficients(float centre, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(centre - 0.3f, centre + 0.3f);
  std::vector<float> values(size_t{4} * kLowWidth * kLowHeight);
  for (auto& v : values) v = dist(rng);
  return values;
}

void BM_SplitHead(benchmark::State& state) {
  const Size size = frame_size(state);
  const VideoFrame frame = frame_of(size);
  const HeadSize head{kLowHeight, kLowWidth, float(kLowHeight) / float(size.height),
                      float(kLowWidth) / float(size.width)};
  std::vector<float> image;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fill_head_image(frame, head, ResizeCoordinates::PytorchHalfPixel, state.range(1), image));
  }
}

void BM_SplitTailMask(benchmark::State& state) {
  const VideoFrame frame = frame_of(frame_size(state));
  const auto a = coefficients(0.5f, 1);
  const auto b = coefficients(0.2f, 2);
  TailRule rule;
  rule.half = state.range(1) != 0;
  const Coefficients c{a.data(), b.data(), kLowHeight, kLowWidth};
  for (auto _ : state) benchmark::DoNotOptimize(tail_mask(c, rule, frame));
}

void BM_SplitTailCutout(benchmark::State& state) {
  const VideoFrame frame = frame_of(frame_size(state));
  const auto a = coefficients(0.5f, 1);
  const auto b = coefficients(0.2f, 2);
  TailRule rule;
  rule.half = state.range(1) != 0;
  const Coefficients c{a.data(), b.data(), kLowHeight, kLowWidth};
  PixelBytes planes;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tail_cutout(c, rule, frame, rule.half ? PlaneElement::F16 : PlaneElement::F32, planes));
}

// Arguments: frame size (0: 1080p, 1: 4K), half-precision model (0 or 1).
BENCHMARK(BM_SplitHead)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitTailMask)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitTailCutout)->ArgsProduct({{0, 1}, {0}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace alphacut::bench
