// The frame loop of a run: every frame decoded, segmented and written, in order, with the work
// around the model run overlapped with it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"
#include "console/progress.h"
#include "stages/stages.h"

namespace alphacut {

// The stages a frame passes through. Exactly one of `encoder` (a mask run) and `cutout` is set.
struct FrameStages {
  VideoDecoder& decoder;
  SegmentationEngine& engine;
  VideoEncoder* encoder = nullptr;
  CutoutEncoder* cutout = nullptr;
  // Set when another lane of the run has failed: the loop stops where it looks for a signal.
  const std::atomic<bool>* stop = nullptr;
};

// Reads, segments and writes every frame and reports each written frame to `progress`; returns the
// number of frames written.
//
// The first frame passes through the stages on the calling thread. After it, while the engine runs
// frame n on the calling thread, a second thread writes frame n-1 and then decodes frame n+1, its
// pixel loops on that thread alone so as to leave the other cores to the model. The decoder and the
// encoders are only ever called from one thread at a time. What a caller sees is what a loop of
// decode, segment, write would give: the same calls to each stage in the same order, progress after
// each frame is written, and the first failure in that loop's order reported (a frame whose write
// failed is never followed by another, nor a failed frame's result written). On return no call into
// a stage is running.
Result<uint64_t> pump_frames(const FrameStages& stages, FrameObserver& progress, Clock& clock);

}  // namespace alphacut
