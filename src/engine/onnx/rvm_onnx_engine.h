// The segmentation engine that runs a Robust Video Matting model in ONNX format, carrying the
// model's recurrent state from frame to frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sequence_checker.h"
#include "engine/onnx/ort_support.h"
#include "engine/onnx/physical_cores.h"
#include "engine/onnx/rvm_split_plan.h"
#include "stages/stages.h"

namespace alphacut {

class RvmRunStrategy;

// Element type of the image, of the initial state and of the alpha read back.
enum class RvmPrecision { F32, F16 };

// The ratio argument of RvmOnnxEngine::create that asks for the automatic ratio.
inline constexpr std::optional<float> kAutomaticDownsampleRatio = std::nullopt;

class RvmOnnxEngine final : public SegmentationEngine {
  struct Key {};

 public:
  // Loads the model and checks its contract. Fails, in this order, when the path cannot be
  // queried, the ratio is not finite within (0, 1], the runtime rejects the options or the model,
  // an input or output is missing or not a tensor, "downsample_ratio" is not f32, or "src" is
  // neither f16 nor f32. With `foreground` (a cutout run) it then also fails when the model has
  // no "fgr" output of the image's precision declared [1, 3, h, w]. An absent ratio
  // (kAutomaticDownsampleRatio) is worked out from the size of the first frame
  // (automatic_downsample_ratio) and kept for the rest of the run. `frame_size`, the size of the
  // frames to come where known, sets how many cores the model leaves to the decoding and encoding
  // beside it, and the working resolution the split network is fitted to (crops_removed);
  // `max_cores` (0: none) bounds the cores the model's threads are counted from.
  static Result<std::unique_ptr<RvmOnnxEngine>> create(
      const std::string& model_path, std::optional<float> downsample_ratio, bool foreground = false,
      std::optional<FrameSize> frame_size = std::nullopt, uint32_t max_cores = 0);

  explicit RvmOnnxEngine(Key);
  ~RvmOnnxEngine() override;
  RvmOnnxEngine(const RvmOnnxEngine&) = delete;
  RvmOnnxEngine& operator=(const RvmOnnxEngine&) = delete;

  // Runs the model on `frame` and returns its mask (same size and timestamp, gray levels, alpha
  // 255). The recurrent state advances only when the whole call succeeds.
  Result<VideoFrame> process_frame(const VideoFrame& frame) override;

  // The same run, handing on the model's "fgr" and "pha" outputs themselves (checked [1, 3, h, w]
  // and [1, 1, h, w], of the engine's precision, the alpha finite); only for a foreground engine.
  Result<CutoutFrame> process_cutout(const VideoFrame& frame) override;

  // Starts the head and the encoder on `next` when the model runs staged and the ratio is known.
  void prefetch(const VideoFrame& next) override;
  bool prefetches() const override;

  RvmPrecision precision() const { return precision_; }

  // Hands on the cutout's planes as 16-bit fractions (PlaneElement::U16) instead of the model's
  // precision where they have the frame's size: for an output of 8 bits that clamps them (the
  // composite), at half the memory of single precision.
  void hand_on_fractions() { fractions_ = true; }

  // Whether the model runs split: the network at its working resolution, its full-size ends
  // computed by the engine. Models whose ends are not recognised, and every model while
  // ALPHACUT_WHOLE_GRAPH is 1, run whole.
  bool split() const { return split_; }

  // Whether the split network runs in two stages, its encoder (what does not read the recurrent
  // state) a frame ahead of its decoder, each in a session of its own. Only where the split is
  // exact by structure and this engine may use two cores or more; never while
  // ALPHACUT_ONE_SESSION is 1.
  bool staged() const { return staged_; }
  // How many frames found their head and encoder done ahead, started by prefetch.
  uint64_t frames_started_ahead() const;

  // How many of the network's crops it runs without: those that cut nothing at the working
  // resolution of frames of the size given to create, proven from the network's shapes. A frame
  // of another size or ratio brings the network back whole (read from the model file again), for
  // the rest of the run. None without a frame size, for a whole graph, or while ALPHACUT_KEEP_CROPS
  // is 1.
  size_t crops_removed() const { return crops_removed_; }

 private:
  Status load(const std::string& model_path);
  // Creates the session over the cut network; false (the engine unchanged) when the runtime does
  // not take it or its ports are not as planned, and the whole graph is loaded instead.
  // The physical cores the model may use: this process's, bounded by `max_cores_`; 0 when unknown.
  uint32_t engine_cores() const;
  // The model's threads on those cores for frames of `frame_size_` (unknown: none leave cores).
  ModelThreadPlan thread_plan() const;
  bool load_split(RvmSplitPlan plan);
  // The frames the split network is fitted to: those of `frame_size_` at the run's ratio; nothing
  // without a frame size or while ALPHACUT_KEEP_CROPS is 1.
  std::optional<RvmSplitFit> split_fit() const;
  // load_split over `plan`, made for `fit`; where the runtime does not take a plan without crops,
  // over the plan of `model_bytes` with them.
  bool load_fitted(RvmSplitPlan plan, std::string_view model_bytes,
                   const std::optional<RvmSplitFit>& fit);
  // Whether `frame` at `ratio` is run by a network fitted to another size.
  bool outside_fit(const VideoFrame& frame, float ratio) const;
  // Replaces the fitted network by the whole cut network; fails, the engine unchanged, when the
  // model file no longer gives one.
  Status unfit();
  // The same in two sessions, the encoder's and the decoder's; false (the engine unchanged) when
  // the network does not split in two or a session is not as planned.
  bool load_stages(RvmSplitPlan& plan, const ModelThreadPlan& threads);
  Status create_initial_state();
  // The strategy's run of `frame`, once the ratio is known; every output, in the session's order.
  Result<std::vector<ort::ValuePtr>> run(const VideoFrame& frame);
  // Checks the recurrent outputs and makes them the next run's state.
  Status take_state(std::vector<ort::ValuePtr>& outputs);
  // Declared first so that it is released last: the session outlives the values it produced.
  ort::SessionPtr session_;
  // A fitted network's session, replaced while the state it produced may still be in use.
  ort::SessionPtr retired_session_;
  // The recurrent state passes from one run to the next on the thread of the first run.
  [[no_unique_address]] SequenceChecker run_thread_;
  // Output names in the session's order; every one is fetched on every run.
  std::vector<std::string> output_names_;
  // Storage of the initial zero state; the first run's outputs replace the views on it.
  std::array<float, 4> zero_f32_{};
  std::array<uint16_t, 4> zero_f16_{};
  std::array<ort::ValuePtr, 4> recurrent_state_;
  std::array<float, 1> downsample_ratio_value_{};
  // The automatic ratio is not known yet: the next frame's size decides it. Cleared only when that
  // frame succeeds, so a failed call leaves the engine as it was.
  bool downsample_ratio_pending_ = false;
  RvmPrecision precision_ = RvmPrecision::F32;
  bool foreground_ = false;
  std::string model_path_;
  std::optional<FrameSize> frame_size_;
  // The frame size and ratio the network's crops were removed for.
  std::optional<FrameSize> fitted_frame_;
  float fitted_ratio_ = 0.0f;
  size_t crops_removed_ = 0;
  uint32_t max_cores_ = 0;  // 0: no bound
  bool fractions_ = false;
  bool split_ = false;
  bool staged_ = false;
  // The whole-graph or the split run.
  std::unique_ptr<RvmRunStrategy> run_;
};

}  // namespace alphacut
