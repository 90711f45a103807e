// Runs RvmOnnxEngine::process_frame over frame-sized frames for N frames and prints the mean
// ms/frame (first frame excluded), page faults and system time per frame and peak resident
// memory. The allocator is set as alphacut's entry sets it, unless --allocator default asks for
// the system's default.
//
// The frames are one noise frame, or those of --raw FILE (packed BGRA frames of --width x
// --height, as `ffmpeg -i CLIP -f rawvideo -pix_fmt bgra FILE` writes them), cycled.
// --stages one runs the cut network in one session (ALPHACUT_ONE_SESSION=1); auto (the default)
// lets the engine run it in two stages where it can, and then names each next frame before the
// call as the program's frame loop does (--prefetch 0 leaves that out). --compare runs both, one
// session and staged, over the same frames and counts the frames whose masks (or, with --cutout,
// colour and alpha planes) differ in any byte; nothing is timed then. The engine is told the
// frames' size, as the program tells it the decoder's: it sets the model's threads and the working
// resolution whose crops that cut nothing the network runs without; --crops keep keeps them
// (ALPHACUT_KEEP_CROPS=1).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/large_blocks.h"
#include "engine/onnx/rvm_onnx_engine.h"

namespace {

struct Options {
  std::string model;
  std::string raw;
  uint32_t width = 1920;
  uint32_t height = 1080;
  float ratio = 0.25f;
  int frames = 10;
  bool keep_large_blocks = true;
  bool one_session = false;
  bool prefetch = true;
  bool compare = false;
  bool cutout = false;
  bool keep_crops = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--compare" || key == "--cutout") {
      (key == "--compare" ? o.compare : o.cutout) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (key == "--model")
      o.model = value;
    else if (key == "--raw")
      o.raw = value;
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
    else if (key == "--stages" && (value == "one" || value == "auto"))
      o.one_session = value == "one";
    else if (key == "--prefetch" && (value == "0" || value == "1"))
      o.prefetch = value == "1";
    else if (key == "--crops" && (value == "keep" || value == "auto"))
      o.keep_crops = value == "keep";
    else
      return false;
  }
  return !o.model.empty() && o.width > 0 && o.height > 0 && o.frames > 1;
}

alphacut::VideoFrame make_frame(uint32_t width, uint32_t height, std::vector<uint8_t> pixels,
                                int index) {
  const auto stamp = alphacut::MediaTimestamp::create(1001 * index, 30000).value();
  return alphacut::VideoFrame::new_bgra(width, height, width * 4, stamp, std::move(pixels)).value();
}

// The frames to run: those of the raw file (all of them, at most `count`), or one noise frame.
std::vector<alphacut::VideoFrame> load_frames(const Options& o) {
  const size_t bytes = size_t{o.width} * 4 * o.height;
  std::vector<alphacut::VideoFrame> frames;
  if (o.raw.empty()) {
    std::mt19937 rng(3);
    std::vector<uint8_t> pixels(bytes);
    for (auto& p : pixels) p = static_cast<uint8_t>(rng());
    frames.push_back(make_frame(o.width, o.height, std::move(pixels), 0));
    return frames;
  }
  std::ifstream in(o.raw, std::ios::binary);
  for (int i = 0; i < o.frames; ++i) {
    std::vector<uint8_t> pixels(bytes);
    if (!in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(bytes))) {
      break;
    }
    frames.push_back(make_frame(o.width, o.height, std::move(pixels), i));
  }
  return frames;
}

std::unique_ptr<alphacut::RvmOnnxEngine> create(const Options& o, bool one_session) {
  if (one_session) {
    setenv("ALPHACUT_ONE_SESSION", "1", 1);
  } else {
    unsetenv("ALPHACUT_ONE_SESSION");
  }
  if (o.keep_crops) {
    setenv("ALPHACUT_KEEP_CROPS", "1", 1);
  } else {
    unsetenv("ALPHACUT_KEEP_CROPS");
  }
  auto engine = alphacut::RvmOnnxEngine::create(o.model, o.ratio, o.cutout,
                                                alphacut::FrameSize{o.width, o.height});
  if (!engine) {
    std::fprintf(stderr, "bench_engine_frames: %s\n", engine.error().joined().c_str());
    return nullptr;
  }
  return std::move(*engine);
}

bool same_planes(const alphacut::ModelPlanes& a, const alphacut::ModelPlanes& b) {
  const size_t element = a.element == alphacut::PlaneElement::F32 ? 4 : 2;
  return a.element == b.element && a.channels == b.channels && a.height == b.height &&
         a.width == b.width &&
         std::memcmp(a.data, b.data, element * a.channels * a.height * a.width) == 0;
}

// Whether both engines give the same bytes for `frame`; the staged one hears of `next` first.
bool same_output(alphacut::RvmOnnxEngine& one, alphacut::RvmOnnxEngine& staged,
                 const alphacut::VideoFrame& frame, const alphacut::VideoFrame* next, bool cutout) {
  if (next != nullptr) staged.prefetch(*next);
  if (cutout) {
    auto a = one.process_cutout(frame);
    auto b = staged.process_cutout(frame);
    return a && b && same_planes(a->foreground, b->foreground) && same_planes(a->alpha, b->alpha);
  }
  auto a = one.process_frame(frame);
  auto b = staged.process_frame(frame);
  return a && b && a->bytes_per_row() == b->bytes_per_row() &&
         std::memcmp(a->data().data(), b->data().data(), a->data().size()) == 0;
}

int compare(const Options& o, const std::vector<alphacut::VideoFrame>& frames) {
  auto one = create(o, true);
  auto staged = create(o, false);
  if (!one || !staged) return 1;
  int differing = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const alphacut::VideoFrame* next = i + 1 < frames.size() ? &frames[i + 1] : nullptr;
    differing += !same_output(*one, *staged, frames[i], next, o.cutout);
  }
  std::printf("frames=%zu staged=%d started_ahead=%llu differing_frames=%d\n", frames.size(),
              int(staged->staged()), (unsigned long long)staged->frames_started_ahead(), differing);
  return differing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_engine_frames --model PATH [--width W --height H --ratio R "
                 "--frames N (>1) --allocator program|default --raw FILE --stages one|auto "
                 "--prefetch 0|1 --crops keep|auto --compare --cutout]\n");
    return 2;
  }
  if (o.keep_large_blocks) {
    alphacut::keep_large_heap_blocks();
  }
  const std::vector<alphacut::VideoFrame> frames = load_frames(o);
  if (frames.empty()) {
    std::fprintf(stderr, "bench_engine_frames: no frame in %s\n", o.raw.c_str());
    return 1;
  }
  if (o.compare) return compare(o, frames);
  auto engine = create(o, o.one_session);
  if (!engine) return 1;
  double total_ms = 0;
  rusage before{};
  for (int i = 0; i < o.frames; ++i) {
    if (i == 1) getrusage(RUSAGE_SELF, &before);
    const auto& frame = frames[size_t(i) % frames.size()];
    const auto& next = frames[size_t(i + 1) % frames.size()];
    const auto start = std::chrono::steady_clock::now();
    if (o.prefetch && i + 1 < o.frames) engine->prefetch(next);
    auto mask = engine->process_frame(frame);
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
      "allocator=%s staged=%d crops_removed=%zu frames=%d ms_per_frame=%.2f "
      "faults_per_frame=%.0f system_ms_per_frame=%.1f peak_rss_mb=%.1f\n",
      o.keep_large_blocks ? "program" : "default", int(engine->staged()), engine->crops_removed(),
      o.frames, total_ms / timed, double(after.ru_minflt - before.ru_minflt) / timed,
      (system_ms(after) - system_ms(before)) / timed, after.ru_maxrss / 1024.0);
  return 0;
}
