// What the split runs share: the head's image and the fused tail over the coefficients among a
// run's outputs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/onnx/rvm_run.h"
#include "engine/onnx/rvm_split_plan.h"

namespace alphacut {

// Fills `image` with the head's picture of `frame` at `ratio`; its working resolution.
Result<HeadSize> split_head(const RvmSplitPlan& plan, const VideoFrame& frame, float ratio,
                            std::vector<float>& image);

// The mask of `frame` from the coefficients among `outputs`.
Result<VideoFrame> split_mask(const RvmSplitPlan& plan, const RunOutputs& outputs,
                              const std::vector<std::string>& names, const VideoFrame& frame);

// The cutout of `frame` from the coefficients among `outputs`.
Result<CutoutFrame> split_cutout(const RvmSplitPlan& plan, const RunOutputs& outputs,
                                 const std::vector<std::string>& names, const VideoFrame& frame,
                                 CutoutElements elements);

}  // namespace alphacut
