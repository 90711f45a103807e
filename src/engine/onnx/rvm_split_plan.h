// How an RVM model runs split at its working resolution: the network between its two full-size
// ends as a model of its own, and what the engine needs to compute the ends itself exactly as the
// graph does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/onnx/size_program.h"

namespace alphacut {

// The Resize coordinate transforms the engine reproduces.
enum class ResizeCoordinates { HalfPixel, PytorchHalfPixel };

// The tensors a size program may ask the shape of, by index: the frame, the coefficients.
inline constexpr size_t kSourceShape = 0;
inline constexpr size_t kCoefficientShape = 1;

// The tail: both coefficient upsamplings to the frame's size and the outputs' clamps, as the graph
// has them, and the model's precision the tail rounds to.
struct TailRule {
  ResizeCoordinates a_coordinates = ResizeCoordinates::HalfPixel;
  ResizeCoordinates b_coordinates = ResizeCoordinates::HalfPixel;
  float alpha_low = 0.0f;
  float alpha_high = 1.0f;
  bool has_foreground = false;
  float foreground_low = 0.0f;
  float foreground_high = 1.0f;
  // An f16 model: picture samples are halves (the head's too) and every output is rounded to half.
  bool half = false;
};

struct RvmSplitPlan {
  // The cut network, serialised: inputs the working-resolution image, "r1i".."r4i" and, when it
  // still reads it, "downsample_ratio"; outputs the coefficients and "r1o".."r4o".
  std::string cut_model;
  // The image and the coefficients are f32 whatever the model's precision.
  std::string image_input;
  std::string coefficient_a;  // [1, 4, h, w], multiplies the guide (R, G, B, mean)
  std::string coefficient_b;  // [1, 4, h, w], added
  bool feeds_ratio = false;
  // Crops the cut network runs without, as they cut nothing at the working resolution it was
  // planned for (RvmSplitFit).
  size_t crops_removed = 0;

  // The head: the image scaled down by the graph's Resize. Its sizes come from `head_sizes`, or
  // its scales from `head_scales` when that program is present and gives a non-empty result.
  ResizeCoordinates head_coordinates = ResizeCoordinates::HalfPixel;
  SizeProgram head_sizes;
  SizeProgram head_scales;

  TailRule tail;
};

// The head's output for one frame size and ratio: the working resolution and the scales the
// runtime's coordinate transform divides by.
struct HeadSize {
  uint32_t height;
  uint32_t width;
  float scale_y;
  float scale_x;
};

// Evaluates the head's sizes or scales as the runtime does. Nothing when they do not give a
// [1, 3, h, w] image with h and w at least 1.
std::optional<HeadSize> head_size(const RvmSplitPlan& plan, uint32_t width, uint32_t height,
                                  float ratio);

// The largest serialised model: one protobuf message, which cannot reach 2 GiB.
inline constexpr uint64_t kMaxModelBytes = 0x7FFFFFFF;

// The frames a plan is made for: their size and the ratio, which give the working resolution.
struct RvmSplitFit {
  uint32_t width;
  uint32_t height;
  float ratio;
};

// Finds the head and the refiner's tail of the serialised model `model_bytes` by structure and
// attributes. Returns the plan, or nothing (with the reason in `why` when given) when the model
// does not match exactly or misses part of the RVM contract; the caller then runs the whole graph,
// which reports any real fault. With `fit`, the cut network is without the decoder's crops that
// cut nothing at the working resolution of those frames (graph::remove_no_op_crops), and runs
// frames of that size and ratio only.
std::optional<RvmSplitPlan> plan_rvm_split_from_bytes(
    std::string_view model_bytes, bool foreground, std::string* why = nullptr,
    std::optional<RvmSplitFit> fit = std::nullopt);

// The same for the model file at `model_path`, read as the engine reads it; nothing also when it
// cannot be read.
std::optional<RvmSplitPlan> plan_rvm_split(const std::string& model_path, bool foreground,
                                           std::string* why = nullptr);

}  // namespace alphacut
