// Runs RvmOnnxEngine::process_frame over one frame-sized noise frame for N frames and prints the
// mean ms/frame (first frame excluded), page faults and system time per frame and peak resident
// memory. The allocator is set as alphacut's entry sets it, unless --allocator default asks for
// the system's default.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/large_blocks.h"
#include "engine/onnx/rvm_onnx_engine.h"

namespace {

struct Options {
  std::string model;
  uint32_t width = 1920;
  uint32_t height = 1080;
  float ratio = 0.25f;
  int frames = 10;
  bool keep_large_blocks = true;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--model")
      o.model = value;
    else if (key == "--width")
      o.width = static_cast<uint32_t>(std::atoi(value.c_str()));
    else if (key == "--height")
      o.height = static_cast<uint32_t>(std::atoi(value.c_str()));
    else if (key == "--ratio")
      o.ratio = std::strtof(value.c_str(), nullptr);
    else if (key == "--frames")
      o.frames = std::atoi(value.c_str());
    else if (key == "--allocator" && (value == "program" || value == "default"))
      o.keep_large_blocks = value == "program";
    else
      return false;
  }
  return !o.model.empty() && o.width > 0 && o.height > 0 && o.frames > 1;
}

alphacut::VideoFrame noise_frame(uint32_t width, uint32_t height) {
  std::mt19937 rng(3);
  std::vector<uint8_t> pixels(size_t{width} * 4 * height);
  for (auto& p : pixels) p = static_cast<uint8_t>(rng());
  const auto stamp = alphacut::MediaTimestamp::create(0, 30000).value();
  return alphacut::VideoFrame::new_bgra(width, height, width * 4, stamp, std::move(pixels)).value();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_engine_frames --model PATH [--width W --height H --ratio R "
                 "--frames N (>1) --allocator program|default]\n");
    return 2;
  }
  if (o.keep_large_blocks) {
    alphacut::keep_large_heap_blocks();
  }
  auto engine = alphacut::RvmOnnxEngine::create(o.model, o.ratio);
  if (!engine) {
    std::fprintf(stderr, "bench_engine_frames: %s\n", engine.error().joined().c_str());
    return 1;
  }
  const alphacut::VideoFrame frame = noise_frame(o.width, o.height);
  double total_ms = 0;
  rusage before{};
  for (int i = 0; i < o.frames; ++i) {
    if (i == 1) getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    auto mask = (*engine)->process_frame(frame);
    const auto stop = std::chrono::steady_clock::now();
    if (!mask) {
      std::fprintf(stderr, "bench_engine_frames: %s\n", mask.error().joined().c_str());
      return 1;
    }
    if (i > 0) total_ms += std::chrono::duration<double, std::milli>(stop - start).count();
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const int timed = o.frames - 1;
  const auto system_ms = [](const rusage& u) {
    return u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3;
  };
  std::printf(
      "allocator=%s frames=%d ms_per_frame=%.2f faults_per_frame=%.0f system_ms_per_frame=%.1f "
      "peak_rss_mb=%.1f\n",
      o.keep_large_blocks ? "program" : "default", o.frames, total_ms / timed,
      double(after.ru_minflt - before.ru_minflt) / timed,
      (system_ms(after) - system_ms(before)) / timed, after.ru_maxrss / 1024.0);
  return 0;
}
