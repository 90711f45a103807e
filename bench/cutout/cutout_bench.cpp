// The cutout writer's costs per picture: packing the model's float planes into 10-bit or 8-bit
// planes (one thread), and whole pictures through the platform's cutout writer (pack, encode,
// write) with 1 to 4 workers, for both ProRes encoders and for VP9; the same for the composite
// (blend over a picture, H.264) with its workers and x264's own threads.
//
// BM_Writer reports real time per picture (throughput, what the run sees) and the process's CPU
// time per picture (what the workers take from the model's threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "encoder/composite_pack.h"
#include "encoder/cutout_pack.h"
#include "encoder/mediafoundation/cutout_setup.h"
#include "platform/write/cutout_writer.h"

namespace {

using namespace alphacut;
using platform::FAILED;

// Smooth planes with some texture, a subject-like alpha (a disc with a soft edge).
struct Planes {
  // Both hold whole planes one after another with no row padding: fgr has 3 * width * height
  // floats, pha has width * height.
  std::vector<float> fgr, pha;
  // The frame points into the two vectors and copies no samples, so this object must outlive it
  // and the vectors must not be resized meanwhile. Width and height must be those the planes were
  // filled for, as nothing here checks them.
  CutoutFrame frame(uint32_t width, uint32_t height) const {
    const auto timestamp = MediaTimestamp::create(0, 30).value();
    return CutoutFrame{width,
                       height,
                       timestamp,
                       {fgr.data(), PlaneElement::F32, 3, height, width},
                       {pha.data(), PlaneElement::F32, 1, height, width},
                       nullptr};
  }
};

// Keeps the planes of the last size asked for, so repeated runs at one size skip the sines and
// square roots. A call with another size frees the earlier planes, and frames made from them then
// point at freed memory.
const Planes& planes(uint32_t width, uint32_t height) {
  static std::unique_ptr<Planes> made;
  static uint64_t made_for = 0;
  // Width sits in the upper 32 bits and height in the lower, so 1920x1080 and 1080x1920 get
  // different keys. The widening must come before the shift, since shifting a 32-bit value by 32
  // is undefined.
  const uint64_t key = uint64_t{width} << 32 | height;
  if (made && made_for == key) return *made;
  made = std::make_unique<Planes>();
  made_for = key;
  const size_t n = size_t{width} * height;
  made->fgr.resize(3 * n);
  made->pha.resize(n);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t{y} * width + x;
      const float fx = static_cast<float>(x) / width, fy = static_cast<float>(y) / height;
      // The waves stay inside 0..1 without clamping: this plane spans 0.1 to 0.9, the third 0.2 to
      // 0.8, and the second is a plain ramp down the picture.
      made->fgr[i] = 0.5f + 0.4f * std::sin(fx * 40.0f + fy * 7.0f);
      made->fgr[n + i] = fy;
      made->fgr[2 * n + i] = 0.5f + 0.3f * std::cos(fy * 50.0f);
      const float r = std::hypot(fx - 0.5f, fy - 0.5f);
      // Alpha is 1 up to r = 0.325 and 0 from r = 0.35, with a ramp between: r = 0.34 gives 0.4.
      // As r is measured in fractions of each side, the disc is an ellipse at 1920x1080, reaching
      // 672 pixels sideways and 378 up and down.
      made->pha[i] = std::clamp((0.35f - r) * 40.0f, 0.0f, 1.0f);
    }
  }
  return *made;
}

void BM_Pack(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  const bool ten_bit = state.range(2) != 0;
  const CutoutFrame frame = planes(width, height).frame(width, height);
  std::vector<uint8_t> storage[4];
  PlaneTarget target{};
  for (int p = 0; p < 4; ++p) {
    // Line size in bytes: a 10-bit sample takes two, so a 1920 pixel row is 3840 bytes. All four
    // planes get full-size storage, which is more than the chroma of the 4:2:0 layout needs.
    const size_t line = ten_bit ? width * 2 : width;
    storage[p].resize(line * height);
    target.data[p] = storage[p].data();
    target.line_size[p] = static_cast<ptrdiff_t>(line);
  }
  for (auto _ : state) {
    pack_cutout(frame, ten_bit ? CutoutLayout::Yuva444P10 : CutoutLayout::Yuva420P, target);
    // Makes the compiler assume the packed samples are read, so the stores cannot be dropped as
    // dead work.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Pack)
    ->ArgNames({"w", "h", "10bit"})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond);

// Encoder 0: prores_aw into .mov; 1: prores_ks into .mov; 2: libvpx-vp9 into .webm.
void BM_Writer(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  const int encoder = static_cast<int>(state.range(2));
  const auto container = encoder == 2 ? MediaContainer::WebM : MediaContainer::QuickTime;
  platform::CutoutVideoSettings video = cutout_video_settings(container, width, height);
  video.workers = static_cast<size_t>(state.range(3));
  // Encoders 0 and 2 keep the encoder that cutout_video_settings chose for the container. The
  // overrides have to follow that call, since it supplies the whole struct.
  if (encoder == 1) video.encoder = "prores_ks";
  const auto path = std::filesystem::temp_directory_path() /
                    (encoder == 2 ? "alphacut_cutout_bench.webm" : "alphacut_cutout_bench.mov");
  std::unique_ptr<platform::CutoutWriter> writer;
  // The short circuit matters: begin_writing is reached only once the writer has been created.
  if (FAILED(platform::create_cutout_writer(path.string(), "", cutout_file_rules(container),
                                            &writer)) ||
      FAILED(writer->begin_writing(width, height, height >= 720, video))) {
    state.SkipWithError("writer did not start");
    return;
  }
  const CutoutFrame frame = planes(width, height).frame(width, height);
  int64_t time = 0;
  for (auto _ : state) {
    // Packs straight into the planes the writer hands over, with no picture buffer in between. The
    // frame is captured by reference and lives outside the loop, so it stays valid through later
    // iterations and finalize.
    const auto fill = [&frame, encoder](const platform::PicturePlanes& p) {
      PlaneTarget target{};
      for (int k = 0; k < 4; ++k) {
        target.data[k] = p.data[k];
        target.line_size[k] = p.line_size[k];
      }
      pack_cutout(frame, encoder == 2 ? CutoutLayout::Yuva420P : CutoutLayout::Yuva444P10, target);
    };
    if (FAILED(writer->write_picture(fill, time, 333'667))) state.SkipWithError("write failed");
    // Times rise by the same step that is passed with each picture: 0, 333667, 667334.
    time += 333'667;
  }
  // Timing stopped when the loop ended, so whatever finalize still has to do is not in the
  // per-picture figures.
  if (FAILED(writer->finalize())) state.SkipWithError("finalize failed");
  // The writer goes before the file is removed, so that it no longer holds it.
  writer.reset();
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
// The product gives 12 runs at 1080p, three encoders by four worker counts. The work happens on
// other threads, so wall time sets the iteration count and the rate, and the CPU figure covers the
// whole process.
BENCHMARK(BM_Writer)
    ->ArgNames({"w", "h", "enc", "workers"})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}, {1, 2, 3, 4}})
    ->Args({3840, 2160, 0, 1})
    ->Args({3840, 2160, 0, 2})
    ->Args({3840, 2160, 0, 3})
    ->Args({3840, 2160, 0, 4})
    ->Args({3840, 2160, 2, 1})
    ->Args({3840, 2160, 2, 2})
    ->Args({3840, 2160, 2, 3})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// A picture background at the frame's size (the per-row read the composite does).
std::shared_ptr<const CompositeBackdrop> backdrop(uint32_t width, uint32_t height) {
  CompositeBackdrop made{width, height, false, {}, {}, {}};
  const size_t n = size_t{width} * height;
  made.red.resize(n);
  made.green.resize(n);
  made.blue.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // The casts keep the low byte, so the patterns wrap: i = 37 gives 259, stored as 3. Green is
    // the row number and starts again at 0 on row 256.
    made.red[i] = static_cast<uint8_t>(i * 7);
    made.green[i] = static_cast<uint8_t>(i / width);
    made.blue[i] = static_cast<uint8_t>(i * 13 / 5);
  }
  return std::make_shared<const CompositeBackdrop>(std::move(made));
}

// Times the blend and conversion without a writer or encoder, into buffers that are reused for
// each picture.
void BM_PackComposite(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  const CutoutFrame frame = planes(width, height).frame(width, height);
  const auto back = backdrop(width, height);
  std::vector<uint8_t> storage[3];
  PlaneTarget target{};
  for (int p = 0; p < 3; ++p) {
    storage[p].resize(size_t{width} * height);
    target.data[p] = storage[p].data();
    // Chroma rows are half as wide, rounded up so that an odd width keeps its last column: 1920
    // gives 960, 5 gives 3.
    target.line_size[p] = static_cast<ptrdiff_t>(p == 0 ? width : (width + 1) / 2);
  }
  for (auto _ : state) {
    pack_composite(frame, *back, target);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PackComposite)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

// Composite pictures through the whole writer: blend and convert on `workers`, x264 in order with
// `threads` of its own.
void BM_CompositeWriter(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  platform::CutoutVideoSettings video = composite_video_settings(width, height);
  video.workers = static_cast<size_t>(state.range(2));
  // Set apart from the workers, so a run shows how the two thread counts share the machine.
  video.codec_threads = static_cast<int>(state.range(3));
  const auto path = std::filesystem::temp_directory_path() / "alphacut_composite_bench.mp4";
  std::unique_ptr<platform::CutoutWriter> writer;
  if (FAILED(platform::create_cutout_writer(path.string(), "",
                                            cutout_file_rules(MediaContainer::Mp4), &writer)) ||
      FAILED(writer->begin_writing(width, height, height >= 720, video))) {
    state.SkipWithError("writer did not start");
    return;
  }
  const CutoutFrame frame = planes(width, height).frame(width, height);
  const auto back = backdrop(width, height);
  int64_t time = 0;
  for (auto _ : state) {
    const auto fill = [&frame, &back](const platform::PicturePlanes& p) {
      PlaneTarget target{};
      // Copies all four entries as BM_Writer does, though pack_composite also runs with three, as
      // BM_PackComposite shows by leaving the fourth null.
      for (int k = 0; k < 4; ++k) {
        target.data[k] = p.data[k];
        target.line_size[k] = p.line_size[k];
      }
      pack_composite(frame, *back, target);
    };
    if (FAILED(writer->write_picture(fill, time, 333'667))) state.SkipWithError("write failed");
    time += 333'667;
  }
  if (FAILED(writer->finalize())) state.SkipWithError("finalize failed");
  writer.reset();
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
// Nine combinations at 1080p and six at 4K.
BENCHMARK(BM_CompositeWriter)
    ->ArgNames({"w", "h", "workers", "threads"})
    ->ArgsProduct({{1920}, {1080}, {1, 2, 3}, {1, 2, 4}})
    ->ArgsProduct({{3840}, {2160}, {2, 3, 4}, {2, 4}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
