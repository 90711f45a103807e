// Runs an RVM model alone over one pre-filled frame-sized tensor for N frames, carrying the
// recurrent state, and prints ms/frame, page faults and system time per frame and peak resident
// memory. Configurations:
//   specified: CPU arena off, runtime-default threads, default allocator (no adjustments)
//   program:   what alphacut sets: arena off (on for the cut network), the intra-op threads of
//              model_threads() for the frame size (one per available physical core, one fewer
//              from four cores up, two fewer above 1080p from eight up),
//              spinning stopped after each run, allocator keeping large blocks in one arena
//   fastest:   arena on, one intra-op thread per available CPU, allocator keeping large blocks
// --threads, --arena and --spinning-stop override what the configuration sets.
// --network whole (the default) runs the model file as it is; --network cut runs the network the
// engine cuts out of it (inputs at the working resolution) and times, on the calling thread's row
// bands, the two ends the engine computes itself: the head (the frame scaled down) and the fused
// tail (the coefficients applied to the frame, to the mask), printed as head_ms and tail_ms.
#include <onnxruntime_cxx_api.h>
#include <sched.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/large_blocks.h"
#include "engine/onnx/ort_support.h"
#include "engine/onnx/physical_cores.h"
#include "engine/onnx/rvm_ports.h"
#include "engine/onnx/rvm_split_ends.h"
#include "engine/onnx/rvm_split_plan.h"
#include "frame/video_frame.h"

namespace {

// Apart from what session_options sets, Program and Fastest also switch the process to
// keep_large_heap_blocks in main, which no command-line option overrides.
enum class Config { Specified, Program, Fastest };

const char* config_name(Config config) {
  switch (config) {
    case Config::Specified:
      return "specified";
    case Config::Program:
      return "program";
    case Config::Fastest:
      return "fastest";
  }
  return "?";
}

// The sentinels keep "not given" apart from a real choice: an explicit "--arena off" stores 0,
// while leaving it out stays at -1 and lets the configuration decide.
struct Options {
  std::string model;
  int width = 1920;
  int height = 1080;
  float ratio = 0.25f;
  int frames = 10;
  int threads = 0;         // 0: what the configuration says
  int arena = -1;          // -1: what the configuration says; 0 off, 1 on
  int spinning_stop = -1;  // the same for stopping the threads' spinning after each run
  Config config = Config::Specified;
  bool cut = false;
};

// Reads the arguments as key and value pairs; a later duplicate replaces an earlier one. An
// unknown key, or a word outside the allowed ones for a key that takes words, returns false at
// once, and main then prints the usage.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--model")
      o.model = value;
    else if (key == "--width")
      o.width = std::atoi(value);
    else if (key == "--height")
      o.height = std::atoi(value);
    else if (key == "--ratio")
      o.ratio = std::strtof(value, nullptr);
    else if (key == "--frames")
      o.frames = std::atoi(value);
    else if (key == "--threads")
      o.threads = std::atoi(value);
    else if (key == "--arena" && (std::string(value) == "on" || std::string(value) == "off"))
      o.arena = std::string(value) == "on";
    else if (key == "--spinning-stop" &&
             (std::string(value) == "on" || std::string(value) == "off"))
      o.spinning_stop = std::string(value) == "on";
    else if (key == "--config" && std::string(value) == "specified")
      o.config = Config::Specified;
    else if (key == "--config" && std::string(value) == "program")
      o.config = Config::Program;
    else if (key == "--config" && std::string(value) == "fastest")
      o.config = Config::Fastest;
    else if (key == "--network" && std::string(value) == "whole")
      o.cut = false;
    else if (key == "--network" && std::string(value) == "cut")
      o.cut = true;
    else
      return false;
  }
  // Numbers go through atoi, which gives 0 for text, so "--width abc" ends up here as width 0 and
  // is refused.
  return !o.model.empty() && o.width > 0 && o.height > 0 && o.frames > 0;
}

// Counts the affinity mask rather than the machine's CPUs, so a process pinned to 4 CPUs of 16
// gets 4. If the mask cannot be read the answer is 1 and not 0, because the runtime takes a thread
// count of 0 as "choose the default".
int available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Minor page faults and system CPU time so far: what fresh mappings cost shows here, however
// loaded the machine is.
struct Usage {
  // Both fields are running totals since the process started, so only the difference between two
  // snapshots describes the timed frames.
  long faults = 0;
  double system_ms = 0;
};

// RUSAGE_SELF covers every thread of the process, so the work of the runtime's pool is counted
// along with the calling thread's. The seconds and microseconds are joined into milliseconds: 2 s
// and 500000 us give 2500.
Usage usage_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_minflt, usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3};
}

// On Linux this is in kilobytes and is a high-water mark, so it also includes the peak reached
// while the model was loaded, not just the frames.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Builds the session settings for both networks. The configuration's thread count is applied first
// and the --threads value last, because each call replaces the count before it.
Ort::SessionOptions session_options(const Options& o) {
  const Config config = o.config;
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  // Operators run one after another, so the intra-op threads set below are where the parallelism
  // comes from.
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  options.SetLogSeverityLevel(3);
  // The program keeps the arena for the cut network only.
  const bool arena = o.arena >= 0
                         ? o.arena == 1
                         : config == Config::Fastest || (config == Config::Program && o.cut);
  // Example: "program" with the whole network and no --arena gives false, and the same with
  // --network cut gives true; an explicit --arena wins in both cases.
  if (arena) {
    options.EnableCpuMemArena();
  } else {
    options.DisableCpuMemArena();
  }
  // Specified sets no count here or below, which leaves the runtime's own default in force.
  if (config == Config::Fastest) {
    options.SetIntraOpNumThreads(available_cpus());
  }
  const uint32_t cores = alphacut::available_physical_cores();
  // A core count of 0 also leaves the runtime's default. The frame's sides are widened before they
  // are multiplied, so the pixel count (2073600 at 1920x1080) is formed in 64 bits.
  if (config == Config::Program && cores > 0) {
    options.SetIntraOpNumThreads(
        int(alphacut::model_threads(cores, uint64_t(o.width) * uint64_t(o.height))));
  }
  const bool spinning_stop =
      o.spinning_stop >= 0 ? o.spinning_stop == 1 : config == Config::Program;
  // With this entry the pool's threads stop busy-waiting once Run returns, so in run_cut they do
  // not compete for CPU with the head and tail that are timed between runs.
  if (spinning_stop) options.AddConfigEntry("session.force_spinning_stop", "1");
  if (o.threads > 0) options.SetIntraOpNumThreads(o.threads);
  return options;
}

// A frame of the benchmark's size with varied pixels, for the ends.
alphacut::VideoFrame bench_frame(int width, int height) {
  // BGRA takes four bytes a pixel and the rows are packed with no padding, so 1920 pixels make a
  // stride of 7680.
  const size_t stride = size_t(width) * 4;
  alphacut::PixelBytes pixels(stride * height);
  // The bytes go 0, 7, 14 and so on up to 245, then 252 wraps to 1. The pattern repeats every 251
  // bytes, which does not divide a 7680-byte row, so neighbouring rows differ.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7) % 251);
  return alphacut::VideoFrame::new_bgra(uint32_t(width), uint32_t(height), uint32_t(stride),
                                        alphacut::MediaTimestamp::create(0, 30000).value(),
                                        std::move(pixels))
      .value();
}

// Uses the steady clock, which changes to the system's wall time do not move.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The cut network with the engine's ends: returns 0, or 1 after printing why it cannot run.
int run_cut(const Options& o, Ort::Env& env) {
  std::string why;
  auto plan = alphacut::plan_rvm_split(o.model, false, &why);
  if (!plan) {
    std::fprintf(stderr, "bench_model_only: the model does not split: %s\n", why.c_str());
    return 1;
  }
  // The size chosen here fixes the shape of the network's image input and is also what
  // fill_head_image scales the frame to, so both must use this one value.
  const auto size = alphacut::head_size(*plan, uint32_t(o.width), uint32_t(o.height), o.ratio);
  if (!size) {
    std::fprintf(stderr, "bench_model_only: no working resolution\n");
    return 1;
  }
  // The session has read the serialized model by the time its constructor returns, so the bytes
  // can be dropped on the next line instead of being held for the whole run.
  Ort::Session session(env, plan->cut_model.data(), plan->cut_model.size(), session_options(o));
  plan->cut_model = std::string();
  const alphacut::VideoFrame frame = bench_frame(o.width, o.height);
  // Tensors made with this memory info only point at the caller's storage. The image, ratio and
  // zero buffers therefore have to outlive every Run that reads them.
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 4> image_shape{1, 3, size->height, size->width};
  std::vector<float> image;
  std::array<float, 1> ratio{o.ratio};
  const std::array<int64_t, 1> ratio_shape{1};
  const std::array<int64_t, 4> state_shape{1, 1, 1, 1};
  std::array<float, 1> zero{0.0f};
  std::array<Ort::Float16_t, 1> zero16{Ort::Float16_t(0.0f)};
  std::vector<Ort::Value> state;
  // The first frame has no history, so each recurrent input starts as a single zero of shape
  // 1x1x1x1. All four tensors view the same element, which works because Run only reads its
  // inputs. The element type has to match the network's, hence the two branches.
  for (int i = 0; i < 4; ++i) {
    state.push_back(plan->tail.half ? Ort::Value::CreateTensor<Ort::Float16_t>(
                                          memory, zero16.data(), 1, state_shape.data(), 4)
                                    : Ort::Value::CreateTensor<float>(memory, zero.data(), 1,
                                                                      state_shape.data(), 4));
  }
  // The order must match the order in which the loop fills inputs: image, four states, ratio. The
  // ratio comes last so that it can be left out by passing a count of 5. The first pointer refers
  // to a string inside plan, which has to stay alive.
  const char* input_names[] = {plan->image_input.c_str(), "r1i", "r2i", "r3i", "r4i",
                               alphacut::rvm::kRatioInput};
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> output_names;
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    // The name returned by the runtime is freed at the end of this statement, so it is copied into
    // a string.
    output_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  std::vector<const char*> output_ptrs;
  // Done in a second pass, because growing output_names can move its strings and leave earlier
  // c_str pointers dangling.
  for (const auto& name : output_names) output_ptrs.push_back(name.c_str());
  const alphacut::TailRule& rule = plan->tail;

  double head_ms = 0, cut_ms = 0, tail_ms = 0;
  Usage before;
  for (int index = 0; index < o.frames; ++index) {
    // The snapshot is taken as the second frame begins, so the first frame's faults and system
    // time stay out of the averages, as its times do.
    if (index == 1) before = usage_now();
    auto start = std::chrono::steady_clock::now();
    if (!alphacut::fill_head_image(frame, *size, plan->head_coordinates, plan->tail.half, image)) {
      return 1;
    }
    const double head = ms_since(start);
    std::vector<Ort::Value> inputs;
    // The tensor is made anew for each frame, after the fill, because it records the vector's
    // address and size at that moment.
    inputs.push_back(
        Ort::Value::CreateTensor<float>(memory, image.data(), image.size(), image_shape.data(), 4));
    // inputs now owns the previous frame's state outputs and keeps them alive until this iteration
    // ends, which covers the Run that reads them.
    for (auto& value : state) inputs.push_back(std::move(value));
    inputs.push_back(
        Ort::Value::CreateTensor<float>(memory, ratio.data(), 1, ratio_shape.data(), 1));
    // The clock restarts here so that building the input tensors counts neither as head nor as
    // network time.
    start = std::chrono::steady_clock::now();
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(),
                               plan->feeds_ratio ? 6 : 5, output_ptrs.data(), output_ptrs.size());
    const double cut = ms_since(start);
    const float* a = nullptr;
    const float* b = nullptr;
    std::vector<int64_t> dims;
    // The elements were moved into inputs and are empty shells now; they must go before the new
    // states are appended, or the next frame would pass too many inputs.
    state.clear();
    // The coefficients are found by name, so the order in which the network lists its outputs does
    // not matter. The pointers lead into outputs, which must live until tail_mask has read them.
    for (size_t i = 0; i < output_names.size(); ++i) {
      if (output_names[i] == plan->coefficient_a) {
        a = outputs[i].GetTensorData<float>();
        dims = outputs[i].GetTensorTypeAndShapeInfo().GetShape();
      }
      if (output_names[i] == plan->coefficient_b) b = outputs[i].GetTensorData<float>();
    }
    start = std::chrono::steady_clock::now();
    // Entries 2 and 3 of the four-part shape are the height and width, the same order as in
    // image_shape. The shape of the first coefficient tensor serves for both.
    const alphacut::Coefficients coefficients{a, b, uint64_t(dims.at(2)), uint64_t(dims.at(3))};
    // The resulting mask is only tested for success and then discarded, since the call is here to
    // be timed.
    if (!alphacut::tail_mask(coefficients, rule, frame)) return 1;
    const double tail = ms_since(start);
    // Collects the states in the order of kStateOutputs, because the next frame feeds them by
    // position to r1i, r2i, r3i and r4i. Moving a value hands over its tensor without copying the
    // data.
    for (const char* name : alphacut::rvm::kStateOutputs) {
      for (size_t i = 0; i < output_names.size(); ++i) {
        if (output_names[i] == name) state.push_back(std::move(outputs[i]));
      }
    }
    if (index > 0) {
      head_ms += head;
      cut_ms += cut;
      tail_ms += tail;
    }
  }
  // The first frame is not timed, so 10 frames are averaged over 9.
  const int timed = o.frames > 1 ? o.frames - 1 : 1;
  const Usage after = usage_now();
  // ms_per_frame and fps cover the network's run alone, while ends_fps adds both ends. For
  // example, 2 ms of head, 50 ms of network and 8 ms of tail give fps=20.000 and ends_fps=16.667.
  std::printf(
      "config=%s network=cut frames=%d ms_per_frame=%.2f fps=%.3f head_ms=%.2f tail_ms=%.2f "
      "ends_fps=%.3f faults_per_frame=%.0f system_ms_per_frame=%.1f peak_rss_mb=%.1f\n",
      config_name(o.config), o.frames, cut_ms / timed, 1000.0 * timed / cut_ms, head_ms / timed,
      tail_ms / timed, 1000.0 * timed / (head_ms + cut_ms + tail_ms),
      double(after.faults - before.faults) / timed, (after.system_ms - before.system_ms) / timed,
      peak_rss_kb() / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_model_only --model PATH [--width W --height H --ratio R "
                 "--frames N --config specified|program|fastest --threads N "
                 "--network whole|cut --arena on|off --spinning-stop on|off]\n");
    return 2;
  }
  // Done before the runtime and the frame-sized buffers exist, so that their allocations already
  // follow the setting.
  if (o.config != Config::Specified) {
    alphacut::keep_large_heap_blocks();
  }
  alphacut::ort::disable_telemetry();
  // The runtime's C++ interface reports failures by throwing, for example when the model file
  // cannot be opened. run_cut is called inside this block, so its runtime errors end in the same
  // message and exit code 1.
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
    if (o.cut) return run_cut(o, env);
    Ort::Session session(env, o.model.c_str(), session_options(o));
    Ort::AllocatorWithDefaultOptions allocator;
    // The element type of the image input decides whether the image and the starting states are
    // built as 16-bit or 32-bit floats. The ratio stays a 32-bit float either way.
    bool half = false;
    for (size_t i = 0; i < session.GetInputCount(); ++i) {
      if (std::string(session.GetInputNameAllocated(i, allocator).get()) ==
          alphacut::rvm::kImageInput) {
        half = session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetElementType() ==
               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
      }
    }
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 4> image_shape{1, 3, o.height, o.width};
    // Starting with size_t keeps the whole product out of int; 1920x1080 gives 6220800 elements.
    const size_t elements = size_t(3) * o.width * o.height;
    std::vector<float> image(elements);
    std::vector<Ort::Float16_t> image16(half ? elements : 0);
    for (size_t i = 0; i < elements; ++i) {
      // The values run from 0 to 250/255, about 0.98, and so stay within the 0 to 1 range of a
      // normalised picture.
      image[i] = float(i % 251) / 255.0f;
      if (half) image16[i] = Ort::Float16_t(image[i]);
    }
    std::array<float, 1> ratio{o.ratio};
    const std::array<int64_t, 1> ratio_shape{1};
    const std::array<int64_t, 4> state_shape{1, 1, 1, 1};
    std::array<float, 1> zero{0.0f};
    std::array<Ort::Float16_t, 1> zero16{Ort::Float16_t(0.0f)};
    std::vector<Ort::Value> state;
    for (int i = 0; i < 4; ++i) {
      state.push_back(
          half ? Ort::Value::CreateTensor<Ort::Float16_t>(memory, zero16.data(), 1,
                                                          state_shape.data(), 4)
               : Ort::Value::CreateTensor<float>(memory, zero.data(), 1, state_shape.data(), 4));
    }
    std::vector<std::string> output_names;
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
      output_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    }
    std::vector<const char*> output_ptrs;
    for (const auto& name : output_names) output_ptrs.push_back(name.c_str());

    double total_ms = 0;
    Usage before;
    for (int frame = 0; frame < o.frames; ++frame) {
      std::vector<Ort::Value> inputs;
      // Each frame wraps the same buffer again, so the picture never changes and only the
      // recurrent state differs from one run to the next.
      inputs.push_back(half ? Ort::Value::CreateTensor<Ort::Float16_t>(
                                  memory, image16.data(), elements, image_shape.data(), 4)
                            : Ort::Value::CreateTensor<float>(memory, image.data(), elements,
                                                              image_shape.data(), 4));
      for (auto& value : state) inputs.push_back(std::move(value));
      inputs.push_back(
          Ort::Value::CreateTensor<float>(memory, ratio.data(), 1, ratio_shape.data(), 1));
      // Taken after the inputs are built and right before the second run, so everything the first
      // frame allocated is left out.
      if (frame == 1) before = usage_now();
      const auto start = std::chrono::steady_clock::now();
      auto outputs =
          session.Run(Ort::RunOptions{nullptr}, alphacut::rvm::kInputNames, inputs.data(),
                      inputs.size(), output_ptrs.data(), output_ptrs.size());
      const auto stop = std::chrono::steady_clock::now();
      if (frame > 0) total_ms += std::chrono::duration<double, std::milli>(stop - start).count();
      state.clear();
      // As in run_cut, the states are put in the order of the network's inputs, whatever order the
      // model lists its outputs in.
      for (const char* name : alphacut::rvm::kStateOutputs) {
        for (size_t i = 0; i < output_names.size(); ++i) {
          if (output_names[i] == name) state.push_back(std::move(outputs[i]));
        }
      }
    }
    const int timed = o.frames > 1 ? o.frames - 1 : 1;
    const Usage after = usage_now();
    std::printf(
        "config=%s network=whole frames=%d ms_per_frame=%.2f fps=%.3f faults_per_frame=%.0f "
        "system_ms_per_frame=%.1f peak_rss_mb=%.1f\n",
        config_name(o.config), o.frames, total_ms / timed, 1000.0 * timed / total_ms,
        double(after.faults - before.faults) / timed, (after.system_ms - before.system_ms) / timed,
        peak_rss_kb() / 1024.0);
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "bench_model_only: %s\n", e.what());
    return 1;
  }
  return 0;
}
