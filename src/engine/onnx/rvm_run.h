// One frame's run of the RVM engine, whichever way the model runs: the whole graph, or the network
// cut out of it with its full-size ends computed by the engine. Both strategies feed the session
// through run_session and read its outputs through the same lookup and tensor checks.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/onnx/ort_support.h"
#include "engine/onnx/rvm_onnx_engine.h"
#include "frame/cutout_frame.h"
#include "frame/pixel_bytes.h"
#include "frame/video_frame.h"

namespace alphacut {

using RunOutputs = std::vector<ort::ValuePtr>;

// One run of `session` fetching every output in `output_names`, owned in the same order.
Result<RunOutputs> run_session(OrtSession& session, std::span<const char* const> input_names,
                               std::span<const OrtValue* const> inputs,
                               const std::vector<std::string>& output_names);

// Where the output `name` stands among `names`; names.size() when absent.
size_t output_index(const std::vector<std::string>& names, std::string_view name);

// The output `name` of a run, or null when the session has no such output or returned none.
const OrtValue* output_value(const RunOutputs& outputs, const std::vector<std::string>& names,
                             std::string_view name);

// What the runtime says about an output value: its kind and, for a tensor, the element type, the
// dimensions and whether it lies in CPU memory.
struct TensorFacts {
  ONNXType type = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
  bool on_cpu = true;
};
Result<TensorFacts> tensor_facts(const OrtValue& value);

// A tensor's data, viewed in place (null for an empty one); the value keeps owning it.
Result<void*> tensor_data(const OrtValue& value);

// How a cutout hands on its planes: the model's precision, or 16-bit fractions (U16) where the
// engine was asked for them and the planes have the frame's size (an upscale would blend values
// before the output's clamp).
struct CutoutElements {
  PlaneElement model = PlaneElement::F32;
  bool fractions = false;
  PlaneElement at(bool frame_size) const {
    return fractions && frame_size ? PlaneElement::U16 : model;
  }
};

// The storage behind a cutout frame's planes, copied out of the runtime's outputs: the frame waits
// for the writer's workers while the model runs again, and kept in the runtime's memory it would
// pin blocks between the next runs' tensors. Frame-sized blocks come from the large-block cache.
struct CutoutPlaneStorage {
  PixelBytes bytes;
};

// What the engine keeps from frame to frame and hands each run.
struct RvmRunInputs {
  OrtSession& session;
  const std::vector<std::string>& output_names;
  const std::array<ort::ValuePtr, 4>& state;
  // The ratio's storage, which its tensor views.
  std::array<float, 1>& ratio;
};

class RvmRunStrategy {
 public:
  virtual ~RvmRunStrategy() = default;
  // Feeds `frame` and runs the session once; every output, in the session's order.
  virtual Result<RunOutputs> run(const RvmRunInputs& in, const VideoFrame& frame) = 0;
  // The mask of `frame` from a run's outputs.
  virtual Result<VideoFrame> mask(const RunOutputs& outputs, const std::vector<std::string>& names,
                                  const VideoFrame& frame) = 0;
  // The cutout of `frame` from a run's outputs.
  virtual Result<CutoutFrame> cutout(const RunOutputs& outputs,
                                     const std::vector<std::string>& names, const VideoFrame& frame,
                                     CutoutElements elements) = 0;
  // May start on `next`, the frame of the run after the next one (SegmentationEngine::prefetch).
  virtual void prefetch(const RvmRunInputs& in, const VideoFrame& next) {
    (void)in;
    (void)next;
  }
  virtual bool prefetches() const { return false; }
  // How many runs found their frame's first stage done ahead.
  virtual uint64_t started_ahead() const { return 0; }
};

// The encoder's session of a staged run (the decoder's is the engine's) and the names each part
// reads: the cut network's inputs ("r1i".."r4i" only the decoder's; the image and the ratio
// either's) and the boundary, the encoder's outputs the decoder reads, in the encoder's order.
struct RvmStages {
  ort::SessionPtr encoder;
  std::vector<std::string> encoder_inputs;
  std::vector<std::string> decoder_inputs;
  std::vector<std::string> boundary;
};

// The whole model, run on the image at the frame's size in the model's precision.
std::unique_ptr<RvmRunStrategy> whole_graph_run(RvmPrecision precision);
// The cut network at its working resolution, its ends computed by the engine after `plan`.
std::unique_ptr<RvmRunStrategy> split_run(RvmSplitPlan plan);
// The same in two stages: the head and the encoder of the prefetched frame run on a thread of
// their own while the decoder runs the frame before.
std::unique_ptr<RvmRunStrategy> staged_run(RvmSplitPlan plan, RvmStages stages);

}  // namespace alphacut
