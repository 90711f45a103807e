// Mask frames through the whole encoder (NV12, H.264, MP4) at 720p, 1080p and portrait 1080p.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "encoder/mediafoundation/video_encoder.h"

namespace {

alphacut::VideoFrame grey_frame(uint32_t width, uint32_t height, int64_t ticks) {
  std::vector<uint8_t> bytes(size_t{width} * height * 4, static_cast<uint8_t>(ticks * 3));
  return alphacut::VideoFrame::new_bgra(width, height, width * 4,
                                        alphacut::MediaTimestamp::create(ticks, 30).value(),
                                        std::move(bytes))
      .value();
}

void write_frames(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  const auto path =
      (std::filesystem::temp_directory_path() / "alphacut_encoder_bench.mp4").string();
  auto encoder = alphacut::create_video_encoder(path).value();
  int64_t ticks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto frame = grey_frame(width, height, ticks++);
    state.ResumeTiming();
    if (!encoder->write_frame(frame)) state.SkipWithError("write_frame failed");
  }
  if (!encoder->finalize()) state.SkipWithError("finalize failed");
  encoder.reset();
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
// 1080x1920 (portrait phone video): rows not a multiple of 64 bytes, so the codec gets a copy.
BENCHMARK(write_frames)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({1080, 1920})
    ->Unit(benchmark::kMillisecond);

}  // namespace
