// The full-size ends of a split RVM run, computed by the engine as the graph computes them: the
// head scales the decoded picture down to the network's working resolution; the tail upsamples the
// refiner's coefficients A and b, applies them to the picture (out = A * guide + b, the guide
// being R, G, B and their mean) and clamps, in one pass per row band straight to the final pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "engine/onnx/rvm_split_plan.h"
#include "frame/cutout_frame.h"
#include "frame/pixel_bytes.h"
#include "frame/video_frame.h"

namespace alphacut {

// Fills `image` with the [1, 3, h, w] working-resolution picture (planes R, G, B in 0..1) by the
// graph's bilinear sampling in single precision, reading only the pixels the samples need. With
// `half_samples` (an f16 model) each picture sample is first the half of byte / 255, as in the
// model's f16 image.
Status fill_head_image(const VideoFrame& frame, const HeadSize& size, ResizeCoordinates coordinates,
                       bool half_samples, std::vector<float>& image);

// The refiner's coefficients: four dense [h, w] planes each.
struct Coefficients {
  const float* a = nullptr;
  const float* b = nullptr;
  uint64_t height = 0;
  uint64_t width = 0;
};

// The mask of `frame` from the coefficients: its alpha quantised as the mask step does. Fails
// with "RVM alpha output contained a non-finite value" like the mask step.
Result<VideoFrame> tail_mask(const Coefficients& c, const TailRule& rule, const VideoFrame& frame);

// The cutout's planes at the frame's size: three colour planes then the alpha plane, dense, of
// `element` (F32 for an f32 model, F16 half bit patterns for an f16 one, or U16 fractions of
// either), written into `planes` (resized to hold them). Fails on a non-finite alpha like
// tail_mask.
Status tail_cutout(const Coefficients& c, const TailRule& rule, const VideoFrame& frame,
                   PlaneElement element, PixelBytes& planes);

}  // namespace alphacut
