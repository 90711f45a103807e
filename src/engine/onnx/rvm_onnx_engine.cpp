#include "engine/onnx/rvm_onnx_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/regular_file.h"
#include "base/text.h"
#include "engine/onnx/downsample_ratio.h"
#include "engine/onnx/graph/stage_split.h"
#include "engine/onnx/physical_cores.h"
#include "engine/onnx/rvm_ports.h"
#include "engine/onnx/rvm_run.h"

namespace alphacut {
namespace {

using ort::api;
using ort::check;

// What the session says about one of its inputs or outputs.
struct Port {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;  // declared dimensions, -1 where symbolic
};

bool ratio_in_range(float ratio) {
  return std::isfinite(ratio) && ratio > 0.0f && ratio <= 1.0f;
}

// `threads`: the intra-op threads (0: the runtime's default). `cut_network`: the session runs the
// network cut out of the model, whose tensors are all at the working resolution.
Result<ort::SessionOptionsPtr> session_options(uint32_t threads, bool cut_network) {
  OrtSessionOptions* raw = nullptr;
  AC_TRY(check(api()->CreateSessionOptions(&raw)));
  ort::SessionOptionsPtr options(raw);
  AC_TRY(check(api()->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)));
  // Providers are hints: DirectML registers only where the runtime was built with it, and the
  // runtime's own CPU provider always remains, so neither registration may fail the run.
  const char* keys[] = {"device_id"};
  const char* values[] = {"0"};
  drop_hint_error(
      check(api()->SessionOptionsAppendExecutionProvider(options.get(), "DML", keys, values, 1)));
  // The whole model's full-size tensors change size with every operator and would make the arena
  // grow far beyond what the run holds at once; the cut network's few small shapes repeat from
  // frame to frame, and reusing their blocks saves the runtime an allocation per tensor.
  if (!cut_network) drop_hint_error(check(api()->DisableCpuMemArena(options.get())));
  if (cut_network) {
    AC_TRY(check(api()->AddSessionConfigEntry(options.get(), ort::kSharedArenaConfigKey, "1")));
  }
  AC_TRY(check(api()->SetSessionExecutionMode(options.get(), ORT_SEQUENTIAL)));
  AC_TRY(check(api()->SetSessionLogSeverityLevel(options.get(), 3)));
  // The runtime's default is one intra-op thread per physical core, but its own detection finds a
  // single core on some virtual machines and then runs the model on one thread; and the decoder and
  // encoder work beside the model here.
  if (threads > 0) {
    AC_TRY(check(api()->SetIntraOpNumThreads(options.get(), static_cast<int>(threads))));
  }
  // Between runs the program prepares the next image and the mask on every core; the runtime's
  // threads would otherwise go on spinning for work there and take the cores from it.
  AC_TRY(check(api()->AddSessionConfigEntry(options.get(), "session.force_spinning_stop", "1")));
  return options;
}

// Fills in whether a type is a tensor and, for tensors, the element type.
Status describe_type(const OrtTypeInfo& info, Port& port) {
  ONNXType type = ONNX_TYPE_UNKNOWN;
  AC_TRY(check(api()->GetOnnxTypeFromTypeInfo(&info, &type)));
  if (type != ONNX_TYPE_TENSOR) return {};
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  AC_TRY(check(api()->CastTypeInfoToTensorInfo(&info, &tensor)));
  if (tensor == nullptr) return {};
  port.is_tensor = true;
  AC_TRY(check(api()->GetTensorElementType(tensor, &port.element_type)));
  size_t rank = 0;
  AC_TRY(check(api()->GetDimensionsCount(tensor, &rank)));
  port.shape.resize(rank);
  if (rank > 0) AC_TRY(check(api()->GetDimensions(tensor, port.shape.data(), rank)));
  return {};
}

// The session's inputs (`inputs` true) or outputs, in the session's order.
Result<std::vector<Port>> read_ports(const OrtSession& session, bool inputs) {
  OrtAllocator* allocator = nullptr;
  AC_TRY(check(api()->GetAllocatorWithDefaultOptions(&allocator)));
  size_t count = 0;
  AC_TRY(check(inputs ? api()->SessionGetInputCount(&session, &count)
                      : api()->SessionGetOutputCount(&session, &count)));
  std::vector<Port> ports(count);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    AC_TRY(check(inputs ? api()->SessionGetInputName(&session, i, allocator, &name)
                        : api()->SessionGetOutputName(&session, i, allocator, &name)));
    if (name != nullptr) {
      ports[i].name = name;
      AC_TRY(check(api()->AllocatorFree(allocator, name)));
    }
    OrtTypeInfo* raw = nullptr;
    AC_TRY(check(inputs ? api()->SessionGetInputTypeInfo(&session, i, &raw)
                        : api()->SessionGetOutputTypeInfo(&session, i, &raw)));
    ort::TypeInfoPtr info(raw);
    if (info) AC_TRY(describe_type(*info, ports[i]));
  }
  return ports;
}

const Port* find_port(const std::vector<Port>& ports, std::string_view name) {
  for (const Port& port : ports) {
    if (port.name == name) return &port;
  }
  return nullptr;
}

// Checks that every name is present and a tensor; `kind` is "input" or "output".
Status require_tensors(const std::vector<Port>& ports, std::span<const char* const> names,
                       std::string_view kind) {
  for (const char* name : names) {
    const Port* port = find_port(ports, name);
    if (port == nullptr) return fail("RVM model did not define " + std::string(kind) + " " + name);
    if (!port->is_tensor)
      return fail("RVM " + std::string(kind) + " " + name + " was not a tensor");
  }
  return {};
}

// The colour output a cutout needs: a tensor of the image's precision, declared [1, 3, h, w] (a
// symbolic dimension passes; the run checks the real shape).
Status require_foreground(const std::vector<Port>& outputs, RvmPrecision precision) {
  AC_TRY(require_tensors(outputs, std::array{rvm::kForegroundOutput}, "output"));
  const Port& fgr = *find_port(outputs, rvm::kForegroundOutput);
  const ONNXTensorElementDataType expected = precision == RvmPrecision::F32
                                                 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                                                 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  if (fgr.element_type != expected) {
    return fail("RVM fgr output must be " + ort::element_type_name(expected) +
                " like the src input, got " + ort::element_type_name(fgr.element_type));
  }
  const auto fits = [](int64_t declared, int64_t wanted) {
    return declared < 0 || declared == wanted;
  };
  if (fgr.shape.size() != 4 || !fits(fgr.shape[0], 1) || !fits(fgr.shape[1], 3) ||
      fgr.shape[2] == 0 || fgr.shape[3] == 0) {
    std::string text = "RVM fgr output must have shape [1, 3, h, w], declared [";
    for (size_t i = 0; i < fgr.shape.size(); ++i) {
      text += (i ? ", " : "") + (fgr.shape[i] < 0 ? "?" : std::to_string(fgr.shape[i]));
    }
    return fail(text + "]");
  }
  return {};
}

// The folder that holds the model file: a relative path's own folder, "." for a bare file name.
std::string model_folder(const std::string& model_path) {
  const std::string folder = std::filesystem::path(model_path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// A session over the serialised network `bytes` with `threads` intra-op threads; null when the
// runtime does not take it.
ort::SessionPtr network_session(const std::string& bytes, uint32_t threads) {
  const auto env = ort::environment();
  auto options = session_options(threads, true);
  if (!env || !options) return nullptr;
  OrtSession* raw = nullptr;
  Status created =
      check(api()->CreateSessionFromArray(*env, bytes.data(), bytes.size(), options->get(), &raw));
  ort::SessionPtr session(raw);
  if (!created) {
    drop_hint_error(std::move(created));
    return nullptr;
  }
  return session;
}

// Whether the ports of a split run are as planned: the f32 image and coefficients, the ratio where
// the network reads it, every state input and output.
bool split_ports_fit(const std::vector<Port>& inputs, const std::vector<Port>& outputs,
                     const RvmSplitPlan& plan) {
  // The cut network's image and coefficients are f32 whatever the model's precision.
  const ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  const auto is_tensor = [](const std::vector<Port>& ports, const std::string& name,
                            std::optional<ONNXTensorElementDataType> type) {
    const Port* port = find_port(ports, name);
    return port != nullptr && port->is_tensor && (!type || port->element_type == *type);
  };
  bool fits = is_tensor(inputs, plan.image_input, element) &&
              is_tensor(outputs, plan.coefficient_a, element) &&
              is_tensor(outputs, plan.coefficient_b, element) &&
              (!plan.feeds_ratio ||
               is_tensor(inputs, rvm::kRatioInput, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  for (size_t i = 1; i < rvm::kInputCount - 1; ++i) {
    fits = fits && is_tensor(inputs, rvm::kInputNames[i], std::nullopt);
  }
  for (const char* name : rvm::kStateOutputs) {
    fits = fits && is_tensor(outputs, name, std::nullopt);
  }
  return fits;
}

// Whether each part reads only inputs the staged run feeds it: the encoder the image and the
// ratio, the decoder those and the state.
bool stage_inputs_known(const graph::StageSplit& split, const RvmSplitPlan& plan) {
  const auto known = [&](const std::string& name, bool state) {
    if (name == plan.image_input || name == rvm::kRatioInput) return true;
    for (size_t i = 1; state && i < rvm::kInputCount - 1; ++i) {
      if (name == rvm::kInputNames[i]) return true;
    }
    return false;
  };
  for (const auto& name : split.encoder_inputs) {
    if (!known(name, false)) return false;
  }
  for (const auto& name : split.decoder_inputs) {
    if (!known(name, true)) return false;
  }
  return true;
}

// The user's way to rule the split out when reporting a problem.
bool whole_graph_forced() {
  const char* value = std::getenv("ALPHACUT_WHOLE_GRAPH");
  return value != nullptr && std::string_view(value) == "1";
}

// The same for the two stages: one session over the whole cut network.
bool one_session_forced() {
  const char* value = std::getenv("ALPHACUT_ONE_SESSION");
  return value != nullptr && std::string_view(value) == "1";
}

// The same for the crops that cut nothing: the network keeps them.
bool crops_kept_forced() {
  const char* value = std::getenv("ALPHACUT_KEEP_CROPS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

RvmOnnxEngine::RvmOnnxEngine(Key) {}
RvmOnnxEngine::~RvmOnnxEngine() = default;

Result<std::unique_ptr<RvmOnnxEngine>> RvmOnnxEngine::create(const std::string& model_path,
                                                             std::optional<float> downsample_ratio,
                                                             bool foreground,
                                                             std::optional<FrameSize> frame_size,
                                                             uint32_t max_cores) {
  struct stat entry;
  if (::stat(model_path.c_str(), &entry) != 0) {
    return fail("RVM model path does not exist: " + display_text(model_path));
  }
  if (downsample_ratio && !ratio_in_range(*downsample_ratio)) {
    return fail("RVM downsample ratio must be finite and within (0, 1], got " +
                shortest_float_text(*downsample_ratio));
  }
  auto engine = std::make_unique<RvmOnnxEngine>(Key{});
  engine->foreground_ = foreground;
  engine->model_path_ = model_path;
  engine->frame_size_ = frame_size;
  engine->max_cores_ = max_cores;
  // The ratio first: the network is fitted to the working resolution it gives.
  if (downsample_ratio) {
    engine->downsample_ratio_value_[0] = *downsample_ratio;
  } else {
    engine->downsample_ratio_pending_ = true;
  }
  AC_TRY(engine->load(model_path));
  AC_TRY(engine->create_initial_state());
  return engine;
}

Status RvmOnnxEngine::load(const std::string& model_path) {
  const std::string failed = "failed to load RVM model: " + display_text(model_path);
  // Read once, by the rules of a regular file, for the split plan and the session alike: the
  // runtime itself would read a path to its end, however long that is.
  const std::string bytes = AC_TRY(read_regular_file(model_path, kMaxModelBytes, failed));
  if (!whole_graph_forced()) {
    const std::optional<RvmSplitFit> fit = split_fit();
    if (auto plan = plan_rvm_split_from_bytes(bytes, foreground_, nullptr, fit);
        plan && load_fitted(std::move(*plan), bytes, fit)) {
      return {};
    }
  }
  OrtEnv* env = AC_TRY(ort::environment());
  const auto options = AC_TRY(session_options(thread_plan().single, false));
  // External weights beside the model are found where loading from its path would find them.
  AC_TRY(check(api()->AddSessionConfigEntry(options.get(),
                                            "session.model_external_initializers_file_folder_path",
                                            model_folder(model_path).c_str())));
  OrtSession* raw = nullptr;
  AC_TRY_CONTEXT(
      check(api()->CreateSessionFromArray(env, bytes.data(), bytes.size(), options.get(), &raw)),
      failed);
  session_.reset(raw);
  if (!session_) return fail(failed);

  const auto inputs = AC_TRY(read_ports(*session_, true));
  const auto outputs = AC_TRY(read_ports(*session_, false));
  AC_TRY(require_tensors(inputs, rvm::kInputNames, "input"));
  AC_TRY(require_tensors(outputs, rvm::kOutputNames, "output"));
  if (find_port(inputs, rvm::kRatioInput)->element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail("RVM downsample_ratio input must be f32");
  }
  const ONNXTensorElementDataType src = find_port(inputs, rvm::kImageInput)->element_type;
  if (src == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    precision_ = RvmPrecision::F32;
  } else if (src == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
    precision_ = RvmPrecision::F16;
  } else {
    return fail("RVM src input must be f16 or f32, got " + ort::element_type_name(src));
  }
  if (foreground_) AC_TRY(require_foreground(outputs, precision_));
  for (const Port& port : outputs) output_names_.push_back(port.name);
  run_ = whole_graph_run(precision_);
  return {};
}

uint32_t RvmOnnxEngine::engine_cores() const {
  const uint32_t cores = available_physical_cores();
  if (max_cores_ == 0) return cores;
  return cores > 0 ? std::min(cores, max_cores_) : max_cores_;
}

ModelThreadPlan RvmOnnxEngine::thread_plan() const {
  const uint64_t pixels = frame_size_ ? uint64_t{frame_size_->width} * frame_size_->height : 0;
  return model_thread_plan(engine_cores(), pixels);
}

std::optional<RvmSplitFit> RvmOnnxEngine::split_fit() const {
  if (!frame_size_ || crops_kept_forced()) return std::nullopt;
  const FrameSize frame = *frame_size_;
  const float ratio = downsample_ratio_pending_
                          ? automatic_downsample_ratio(frame.width, frame.height)
                          : downsample_ratio_value_[0];
  return RvmSplitFit{frame.width, frame.height, ratio};
}

bool RvmOnnxEngine::load_fitted(RvmSplitPlan plan, std::string_view model_bytes,
                                const std::optional<RvmSplitFit>& fit) {
  const size_t removed = plan.crops_removed;
  if (load_split(std::move(plan))) {
    if (removed > 0 && fit) {
      fitted_frame_ = FrameSize{fit->width, fit->height};
      fitted_ratio_ = fit->ratio;
      crops_removed_ = removed;
    }
    return true;
  }
  if (removed == 0) return false;
  auto whole = plan_rvm_split_from_bytes(model_bytes, foreground_);
  return whole && load_split(std::move(*whole));
}

bool RvmOnnxEngine::outside_fit(const VideoFrame& frame, float ratio) const {
  return fitted_frame_ && (frame.width() != fitted_frame_->width ||
                           frame.height() != fitted_frame_->height || ratio != fitted_ratio_);
}

Status RvmOnnxEngine::unfit() {
  const std::string failed = "failed to load RVM model: " + display_text(model_path_);
  const std::string bytes = AC_TRY(read_regular_file(model_path_, kMaxModelBytes, failed));
  auto plan = plan_rvm_split_from_bytes(bytes, foreground_);
  if (!plan) return fail(failed);
  // The state the fitted session produced goes on into the next run.
  ort::SessionPtr fitted_session = std::move(session_);
  std::unique_ptr<RvmRunStrategy> fitted_run = std::move(run_);
  std::vector<std::string> fitted_names = std::move(output_names_);
  output_names_.clear();
  if (!load_split(std::move(*plan))) {
    session_ = std::move(fitted_session);
    run_ = std::move(fitted_run);
    output_names_ = std::move(fitted_names);
    return fail(failed);
  }
  retired_session_ = std::move(fitted_session);
  fitted_frame_.reset();
  crops_removed_ = 0;
  return {};
}

bool RvmOnnxEngine::load_split(RvmSplitPlan plan) {
  const ModelThreadPlan threads = thread_plan();
  if (threads.encoder > 0 && !one_session_forced() && load_stages(plan, threads)) return true;
  ort::SessionPtr session = network_session(plan.cut_model, threads.single);
  if (!session) return false;
  const auto inputs = read_ports(*session, true);
  const auto outputs = read_ports(*session, false);
  if (!inputs || !outputs || !split_ports_fit(*inputs, *outputs, plan)) return false;
  session_ = std::move(session);
  precision_ = plan.tail.half ? RvmPrecision::F16 : RvmPrecision::F32;
  for (const Port& port : *outputs) output_names_.push_back(port.name);
  // The runtime holds its own copy of the network.
  plan.cut_model = std::string();
  run_ = split_run(std::move(plan));
  split_ = true;
  return true;
}

bool RvmOnnxEngine::load_stages(RvmSplitPlan& plan, const ModelThreadPlan& threads) {
  std::string why;
  const auto split = graph::split_stages(plan.cut_model, why);
  if (!split || !stage_inputs_known(*split, plan)) return false;
  ort::SessionPtr encoder = network_session(split->encoder, threads.encoder);
  if (!encoder) return false;
  const auto encoder_inputs = read_ports(*encoder, true);
  const auto encoder_outputs = read_ports(*encoder, false);
  if (!encoder_inputs || !encoder_outputs) return false;
  // The boundary's types, as the encoder's session makes them.
  std::vector<int32_t> types;
  for (const std::string& name : split->boundary) {
    const Port* port = find_port(*encoder_outputs, name);
    if (port == nullptr || !port->is_tensor) return false;
    types.push_back(static_cast<int32_t>(port->element_type));
  }
  const auto models = graph::stage_models(plan.cut_model, *split, types, why);
  if (!models) return false;
  if (models->widened) {
    encoder = network_session(models->encoder, threads.encoder);
    if (!encoder) return false;
  }
  ort::SessionPtr decoder = network_session(models->decoder, threads.decoder);
  if (!decoder) return false;
  auto inputs = read_ports(*decoder, true);
  const auto outputs = read_ports(*decoder, false);
  if (!inputs || !outputs) return false;
  inputs->insert(inputs->end(), encoder_inputs->begin(), encoder_inputs->end());
  if (!split_ports_fit(*inputs, *outputs, plan)) return false;
  session_ = std::move(decoder);
  precision_ = plan.tail.half ? RvmPrecision::F16 : RvmPrecision::F32;
  for (const Port& port : *outputs) output_names_.push_back(port.name);
  plan.cut_model = std::string();
  run_ = staged_run(std::move(plan), RvmStages{std::move(encoder), split->encoder_inputs,
                                               split->decoder_inputs, models->boundary});
  split_ = true;
  staged_ = true;
  return true;
}

Status RvmOnnxEngine::create_initial_state() {
  const auto memory = AC_TRY(ort::cpu_memory_info());
  static constexpr int64_t kShape[] = {1, 1, 1, 1};
  for (size_t i = 0; i < recurrent_state_.size(); ++i) {
    if (precision_ == RvmPrecision::F32) {
      recurrent_state_[i] = AC_TRY(ort::tensor_over(*memory, &zero_f32_[i], sizeof(float), kShape,
                                                    4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
    } else {
      recurrent_state_[i] =
          AC_TRY(ort::tensor_over(*memory, &zero_f16_[i], sizeof(uint16_t), kShape, 4,
                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16));
    }
  }
  return {};
}

Result<std::vector<ort::ValuePtr>> RvmOnnxEngine::run(const VideoFrame& frame) {
  run_thread_.check("the model session's run");
  if (downsample_ratio_pending_) {
    downsample_ratio_value_[0] = automatic_downsample_ratio(frame.width(), frame.height());
  }
  if (outside_fit(frame, downsample_ratio_value_[0])) AC_TRY(unfit());
  return run_->run({*session_, output_names_, recurrent_state_, downsample_ratio_value_}, frame);
}

Status RvmOnnxEngine::take_state(std::vector<ort::ValuePtr>& outputs) {
  std::array<ort::ValuePtr, 4> next;
  for (size_t i = 0; i < next.size(); ++i) {
    const std::string name = rvm::kStateOutputs[i];
    const size_t index = output_index(output_names_, name);
    if (index >= outputs.size() || !outputs[index]) {
      return fail("RVM did not return recurrent state output " + name);
    }
    ONNXType type = ONNX_TYPE_UNKNOWN;
    AC_TRY(check(api()->GetValueType(outputs[index].get(), &type)));
    if (type != ONNX_TYPE_TENSOR) {
      return fail(Error("RVM recurrent state output " + name + " was not a tensor")
                      .with_cause(Error("value was a " + ort::value_type_name(type))));
    }
    next[i] = std::move(outputs[index]);
  }
  // Every check passed: the old state is released and the outputs move in without a copy.
  recurrent_state_ = std::move(next);
  downsample_ratio_pending_ = false;
  return {};
}

Result<VideoFrame> RvmOnnxEngine::process_frame(const VideoFrame& frame) {
  auto outputs = AC_TRY(run(frame));
  VideoFrame mask = AC_TRY(run_->mask(outputs, output_names_, frame));
  AC_TRY(take_state(outputs));
  return mask;
}

void RvmOnnxEngine::prefetch(const VideoFrame& next) {
  // The automatic ratio is settled by the first frame that succeeds; nothing starts before it.
  if (downsample_ratio_pending_ || outside_fit(next, downsample_ratio_value_[0])) return;
  run_->prefetch({*session_, output_names_, recurrent_state_, downsample_ratio_value_}, next);
}

bool RvmOnnxEngine::prefetches() const {
  return run_->prefetches();
}

uint64_t RvmOnnxEngine::frames_started_ahead() const {
  return run_->started_ahead();
}

Result<CutoutFrame> RvmOnnxEngine::process_cutout(const VideoFrame& frame) {
  if (!foreground_) return fail("segmentation engine does not produce a cutout");
  auto outputs = AC_TRY(run(frame));
  const PlaneElement model =
      precision_ == RvmPrecision::F32 ? PlaneElement::F32 : PlaneElement::F16;
  CutoutFrame cutout =
      AC_TRY(run_->cutout(outputs, output_names_, frame, CutoutElements{model, fractions_}));
  AC_TRY(take_state(outputs));
  return cutout;
}

}  // namespace alphacut
