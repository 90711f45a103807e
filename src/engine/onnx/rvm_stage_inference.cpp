// The split run in two stages: the head and the encoder of a frame may run on a thread of their own
// while the decoder runs the frame before, the encoder reading nothing of the recurrent state.
#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/work_queue.h"
#include "engine/onnx/rvm_ports.h"
#include "engine/onnx/rvm_run.h"
#include "engine/onnx/rvm_split_run.h"

namespace alphacut {
namespace {

// Which frame a first stage was computed for: its pixels, size and time, and the ratio.
struct FrameKey {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_row = 0;
  std::optional<MediaTimestamp> timestamp;
  float ratio = 0.0f;

  static FrameKey of(const VideoFrame& frame, float ratio) {
    return {frame.data().data(),   frame.width(),     frame.height(),
            frame.bytes_per_row(), frame.timestamp(), ratio};
  }
  bool operator==(const FrameKey&) const = default;
};

// The head's image of one frame and the encoder's values from it.
struct FirstStage {
  FrameKey key;
  std::vector<float> image;
  int64_t shape[4] = {1, 3, 0, 0};
  std::array<float, 1> ratio{};
  Status status;
  RunOutputs boundary;
};

// A run waits for the stage of its own frame and keeps that of the next.
constexpr size_t kMaxPrefetched = 2;

class StagedRun final : public RvmRunStrategy {
 public:
  StagedRun(RvmSplitPlan plan, RvmStages stages)
      : plan_(std::move(plan)), stages_(std::move(stages)) {}

  Result<RunOutputs> run(const RvmRunInputs& in, const VideoFrame& frame) override {
    std::unique_ptr<FirstStage> first = take_prefetched(FrameKey::of(frame, in.ratio[0]));
    if (!first) {
      first = AC_TRY(head(frame, in.ratio[0]));
      first->status = encode(*first);
    }
    Result<RunOutputs> outputs = decode(in, *first);
    spare_images_.push_back(std::move(first->image));
    return outputs;
  }

  void prefetch(const RvmRunInputs& in, const VideoFrame& next) override {
    // The stage of the frame the next run is given, then that of `next`: no more are waited for.
    if (prefetched_.size() >= kMaxPrefetched) drop_oldest();
    auto first = head(next, in.ratio[0]);
    if (!first) {
      // The frame's own run reports it.
      drop_hint_error(std::move(first));
      return;
    }
    prefetched_.push_back((*first)->key);
    encoder_.push([this, stage = std::move(*first)](size_t) mutable {
      stage->status = encode(*stage);
      return std::move(stage);
    });
  }

  bool prefetches() const override { return true; }
  uint64_t started_ahead() const override { return started_ahead_; }

  Result<VideoFrame> mask(const RunOutputs& outputs, const std::vector<std::string>& names,
                          const VideoFrame& frame) override {
    return split_mask(plan_, outputs, names, frame);
  }

  Result<CutoutFrame> cutout(const RunOutputs& outputs, const std::vector<std::string>& names,
                             const VideoFrame& frame, CutoutElements elements) override {
    return split_cutout(plan_, outputs, names, frame, elements);
  }

 private:
  // The head's image of `frame`, on the calling thread: the frame is the caller's.
  Result<std::unique_ptr<FirstStage>> head(const VideoFrame& frame, float ratio) {
    auto stage = std::make_unique<FirstStage>();
    stage->key = FrameKey::of(frame, ratio);
    stage->ratio[0] = ratio;
    if (!spare_images_.empty()) {
      stage->image = std::move(spare_images_.back());
      spare_images_.pop_back();
    }
    const HeadSize size = AC_TRY(split_head(plan_, frame, ratio, stage->image));
    stage->shape[2] = size.height;
    stage->shape[3] = size.width;
    return stage;
  }

  // The encoder's run on the stage's image; only the stage and the encoder's session are used.
  Status encode(FirstStage& stage) const {
    const auto memory = AC_TRY(ort::cpu_memory_info());
    const auto image = AC_TRY(image_tensor(*memory, stage));
    const auto ratio = AC_TRY(ratio_tensor(*memory, stage.ratio));
    std::vector<const char*> names;
    std::vector<const OrtValue*> inputs;
    for (const std::string& name : stages_.encoder_inputs) {
      names.push_back(name.c_str());
      inputs.push_back(name == plan_.image_input ? image.get() : ratio.get());
    }
    stage.boundary = AC_TRY(run_session(*stages_.encoder, names, inputs, stages_.boundary));
    return {};
  }

  Result<RunOutputs> decode(const RvmRunInputs& in, FirstStage& stage) const {
    AC_TRY(std::move(stage.status));
    const auto memory = AC_TRY(ort::cpu_memory_info());
    const auto image = AC_TRY(image_tensor(*memory, stage));
    const auto ratio = AC_TRY(ratio_tensor(*memory, in.ratio));
    std::vector<const char*> names;
    std::vector<const OrtValue*> inputs;
    for (const std::string& name : stages_.decoder_inputs) {
      names.push_back(name.c_str());
      inputs.push_back(name == plan_.image_input  ? image.get()
                       : name == rvm::kRatioInput ? ratio.get()
                                                  : in.state[state_index(name)].get());
    }
    for (size_t i = 0; i < stages_.boundary.size(); ++i) {
      names.push_back(stages_.boundary[i].c_str());
      inputs.push_back(stage.boundary[i].get());
    }
    return run_session(in.session, names, inputs, in.output_names);
  }

  static Result<ort::ValuePtr> image_tensor(const OrtMemoryInfo& memory, FirstStage& stage) {
    return ort::tensor_over(memory, stage.image.data(), stage.image.size() * sizeof(float),
                            stage.shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }

  static Result<ort::ValuePtr> ratio_tensor(const OrtMemoryInfo& memory,
                                            std::array<float, 1>& ratio) {
    static constexpr int64_t kShape[] = {1};
    return ort::tensor_over(memory, ratio.data(), sizeof(float), kShape, 1,
                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }

  // "r1i".."r4i" as 0..3: the loader admits no other state names among the decoder's inputs.
  static size_t state_index(const std::string& name) { return static_cast<size_t>(name[1] - '1'); }

  // The prefetched stage of `key`, dropping those started before it; nothing (and the others kept,
  // for the runs to come) when no stage is that of `key`.
  std::unique_ptr<FirstStage> take_prefetched(const FrameKey& key) {
    const auto found = std::find(prefetched_.begin(), prefetched_.end(), key);
    if (found == prefetched_.end()) return nullptr;
    for (auto before = found - prefetched_.begin(); before > 0; --before) drop_oldest();
    prefetched_.pop_front();
    ++started_ahead_;
    return std::move(*encoder_.take(true));
  }

  void drop_oldest() {
    prefetched_.pop_front();
    std::unique_ptr<FirstStage> stage = std::move(*encoder_.take(true));
    spare_images_.push_back(std::move(stage->image));
  }

  RvmSplitPlan plan_;
  RvmStages stages_;
  // Head images of earlier frames, kept for the next ones.
  std::vector<std::vector<float>> spare_images_;
  // The frames whose stages the encoder's thread has been given and not yet handed back, in order.
  std::deque<FrameKey> prefetched_;
  uint64_t started_ahead_ = 0;
  // Last, so that it is joined before the encoder's session goes.
  OrderedWorkQueue<std::unique_ptr<FirstStage>> encoder_{"ac-encoder", 1, ThreadPriority::Normal};
};

}  // namespace

std::unique_ptr<RvmRunStrategy> staged_run(RvmSplitPlan plan, RvmStages stages) {
  return std::make_unique<StagedRun>(std::move(plan), std::move(stages));
}

}  // namespace alphacut
