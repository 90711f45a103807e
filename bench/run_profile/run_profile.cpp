// Where the time of one run goes. Runs the program's own driver and stages over a clip with every
// stage call timed, and samples how much CPU each thread of the process used, grouped by what the
// thread does: the calling thread, the side thread that writes and decodes beside the model run,
// the decoding and encoding workers, the row-band workers and the model runtime's threads.
//
// With --engine-alone it runs the engine over the clip's first frame as many times as the clip has
// frames instead, with no decoder or encoder working beside it: the engine's own speed, to compare
// with its speed inside the run.
//
// With --whole-graph it sets ALPHACUT_WHOLE_GRAPH=1, so the model runs as a whole graph even where
// the engine would split it: the time per stage before and after the split. Both ways end with the
// peak resident memory.
//
// usage: bench_run_profile INPUT OUTPUT --model-path MODEL [any alphacut option] [--engine-alone]
//                          [--whole-graph]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/stage_wiring.h"
#include "base/large_blocks.h"
#include "cli/args.h"
#include "run/driver.h"

namespace alphacut {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

// Wall time of every call of one kind.
class CallTimes {
 public:
  template <typename F>
  auto time(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    const double ms = Ms(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mutex_);
    ms_.push_back(ms);
    return result;
  }

  size_t count() {
    std::lock_guard lock(mutex_);
    return ms_.size();
  }

  void print(const char* name) {
    std::lock_guard lock(mutex_);
    if (ms_.empty()) return;
    std::vector<double> sorted = ms_;
    std::sort(sorted.begin(), sorted.end());
    double total = 0;
    for (double v : ms_) total += v;
    const auto at = [&](double q) { return sorted[static_cast<size_t>(q * (sorted.size() - 1))]; };
    std::printf(
        "  %-14s calls %4zu  mean %7.2f  p10 %7.2f  median %7.2f  p90 %7.2f  max %7.2f  first "
        "%7.2f ms\n",
        name, ms_.size(), total / ms_.size(), at(0.1), at(0.5), at(0.9), sorted.back(), ms_[0]);
  }

 private:
  std::mutex mutex_;
  std::vector<double> ms_;
};

struct Timings {
  CallTimes next_frame, process, write;
};

class TimedDecoder final : public VideoDecoder {
 public:
  TimedDecoder(std::unique_ptr<VideoDecoder> inner, Timings& t) : inner_(std::move(inner)), t_(t) {}
  std::optional<MediaTimestamp> duration() const override { return inner_->duration(); }
  Result<std::optional<VideoFrame>> next_frame() override {
    return t_.next_frame.time([&] { return inner_->next_frame(); });
  }

 private:
  std::unique_ptr<VideoDecoder> inner_;
  Timings& t_;
};

class TimedEncoder final : public VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<VideoEncoder> inner, Timings& t) : inner_(std::move(inner)), t_(t) {}
  Status set_end_time(std::optional<MediaTimestamp> end_time) override {
    return inner_->set_end_time(end_time);
  }
  Status write_frame(const VideoFrame& frame) override {
    return t_.write.time([&] { return inner_->write_frame(frame); });
  }
  Status finalize() override { return inner_->finalize(); }

 private:
  std::unique_ptr<VideoEncoder> inner_;
  Timings& t_;
};

class TimedCutout final : public CutoutEncoder {
 public:
  TimedCutout(std::unique_ptr<CutoutEncoder> inner, Timings& t) : inner_(std::move(inner)), t_(t) {}
  std::vector<std::string> notes() const override { return inner_->notes(); }
  Status set_end_time(std::optional<MediaTimestamp> end_time) override {
    return inner_->set_end_time(end_time);
  }
  Status trim_sound(MediaTimestamp first_frame, std::optional<MediaTimestamp> length) override {
    return inner_->trim_sound(first_frame, length);
  }
  Status write_cutout(CutoutFrame frame) override {
    return t_.write.time([&] { return inner_->write_cutout(std::move(frame)); });
  }
  Status finalize() override { return inner_->finalize(); }

 private:
  std::unique_ptr<CutoutEncoder> inner_;
  Timings& t_;
};

class TimedEngine final : public SegmentationEngine {
 public:
  TimedEngine(std::unique_ptr<SegmentationEngine> inner, Timings& t)
      : inner_(std::move(inner)), t_(t) {}
  Result<VideoFrame> process_frame(const VideoFrame& frame) override {
    return t_.process.time([&] { return inner_->process_frame(frame); });
  }
  Result<CutoutFrame> process_cutout(const VideoFrame& frame) override {
    return t_.process.time([&] { return inner_->process_cutout(frame); });
  }

 private:
  std::unique_ptr<SegmentationEngine> inner_;
  Timings& t_;
};

// Wraps a factory's product in its timed decorator.
template <typename Timed, typename Product, typename... Args>
std::function<Result<std::unique_ptr<Product>>(Args...)> timed(
    std::function<Result<std::unique_ptr<Product>>(Args...)> factory, Timings& t) {
  return [factory, &t](Args... args) -> Result<std::unique_ptr<Product>> {
    auto made = factory(args...);
    if (made && *made) *made = std::make_unique<Timed>(std::move(*made), t);
    return made;
  };
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// CPU time of every thread the process has had, sampled often enough that threads which end
// before the run does are counted (less at most one sampling period each).
class ThreadSampler {
 public:
  ThreadSampler() : thread_([this](std::stop_token stop) { loop(stop); }) {}

  // CPU milliseconds by thread group, and the number of threads in each.
  std::map<std::string, std::pair<double, int>> groups() {
    thread_.request_stop();
    thread_.join();
    sample();
    const std::string main_name = threads_[getpid()].name;
    std::map<std::string, std::pair<double, int>> out;
    for (const auto& [tid, thread] : threads_) {
      std::string group = thread.name;
      if (tid == getpid()) {
        group = "calling thread";
      } else if (thread.name == main_name) {
        group = "model runtime";
      } else if (thread.name == "profile-sample") {
        continue;
      }
      out[group].first += thread.ns / 1e6;
      out[group].second += 1;
    }
    return out;
  }

 private:
  struct Thread {
    std::string name;
    double ns = 0;
  };

  void loop(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "profile-sample");
    while (!stop.stop_requested()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void sample() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const int tid = std::atoi(entry.path().filename().c_str());
      std::istringstream stat(read_text(entry.path() / "schedstat"));
      double ns = 0;
      if (!(stat >> ns)) continue;
      std::lock_guard lock(mutex_);
      Thread& thread = threads_[tid];
      if (thread.name.empty()) thread.name = read_text(entry.path() / "comm");
      thread.ns = std::max(thread.ns, ns);
    }
  }

  std::mutex mutex_;
  std::map<int, Thread> threads_;
  std::jthread thread_;
};

void print_threads(ThreadSampler& sampler, uint64_t frames) {
  std::printf("CPU per frame by thread group:\n");
  for (const auto& [group, usage] : sampler.groups()) {
    std::printf("  %-16s threads %3d  %9.2f ms/frame\n", group.c_str(), usage.second,
                usage.first / std::max<uint64_t>(frames, 1));
  }
}

// The engine alone over the clip's first frame, as many times as the clip has frames.
int run_engine_alone(const Args& args, const Stages& stages, Timings& t) {
  auto decoder = stages.open_decoder(args.input, args.max_dimension);
  if (!decoder) return std::fprintf(stderr, "%s\n", decoder.error().message().c_str()), 1;
  std::optional<VideoFrame> first;
  uint64_t count = 0;
  while (true) {
    auto frame = (*decoder)->next_frame();
    if (!frame || !*frame) break;
    if (!first) first = std::move(**frame);
    ++count;
  }
  decoder->reset();  // its workers stop
  if (!first) return std::fprintf(stderr, "no frames\n"), 1;
  auto engine = stages.create_engine(
      EngineConfig{args.model_path, args.downsample_ratio, args.downsample_ratio_auto, false});
  if (!engine) return std::fprintf(stderr, "%s\n", engine.error().message().c_str()), 1;
  ThreadSampler sampler;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    if (!t.process.time([&] { return (*engine)->process_frame(*first); })) return 1;
  }
  const double ms = Ms(std::chrono::steady_clock::now() - start).count();
  std::printf("engine alone: frames %llu  %.1f ms/frame\n", static_cast<unsigned long long>(count),
              ms / count);
  t.process.print("process_frame");
  print_threads(sampler, count);
  return 0;
}

}  // namespace
}  // namespace alphacut

int main(int argc, char** argv) {
  using namespace alphacut;
  keep_large_heap_blocks();
  std::vector<std::string> arguments(argv, argv + argc);
  const auto alone = std::find(arguments.begin(), arguments.end(), "--engine-alone");
  const bool engine_alone = alone != arguments.end();
  if (engine_alone) arguments.erase(alone);
  const auto whole = std::find(arguments.begin(), arguments.end(), "--whole-graph");
  if (whole != arguments.end()) {
    arguments.erase(whole);
    setenv("ALPHACUT_WHOLE_GRAPH", "1", 1);
  }
  std::printf("network: %s\n", std::getenv("ALPHACUT_WHOLE_GRAPH") != nullptr
                                   ? "whole graph (ALPHACUT_WHOLE_GRAPH set)"
                                   : "split where the model's ends are recognised");
  auto parsed = parse_command_line(arguments);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fputs(exit->stderr_text.c_str(), stderr);
    return 2;
  }
  const Args& args = std::get<Args>(parsed);
  Timings t;
  Stages stages = default_stages(args);
  if (engine_alone) return run_engine_alone(args, stages, t);

  stages.open_decoder = timed<TimedDecoder>(stages.open_decoder, t);
  stages.create_encoder = timed<TimedEncoder>(stages.create_encoder, t);
  stages.create_cutout_encoder = timed<TimedCutout>(stages.create_cutout_encoder, t);
  stages.create_engine = timed<TimedEngine>(stages.create_engine, t);

  ThreadSampler sampler;
  SteadyClock clock;
  std::ostringstream console;
  const auto start = std::chrono::steady_clock::now();
  const Status status = run(args, stages, console, clock);
  const double ms = Ms(std::chrono::steady_clock::now() - start).count();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  const uint64_t frames = t.process.count();
  std::printf("run: frames %llu  %.1f ms/frame (set-up and model load included)\n",
              static_cast<unsigned long long>(frames), ms / std::max<uint64_t>(frames, 1));
  t.next_frame.print("next_frame");
  t.process.print("process");
  t.write.print("write");
  print_threads(sampler, frames);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.0f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
