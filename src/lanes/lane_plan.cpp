#include "lanes/lane_plan.h"

#include <algorithm>
#include <string>

namespace alphacut {

uint32_t thread_budget(std::optional<uint32_t> threads, uint32_t available) {
  const uint32_t cores = std::max(available, 1u);
  return threads ? std::clamp(*threads, 1u, cores) : cores;
}

uint32_t auto_lanes(uint32_t budget, uint64_t frames, uint64_t frame_pixels) {
  const uint64_t min_frames =
      frame_pixels > kLargeFramePixels ? kMinLaneFramesLarge : kMinLaneFrames;
  const uint64_t by_frames = frames / min_frames;
  const uint64_t by_cores = budget / kMinLaneCores;
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min(by_frames, by_cores)));
}

Result<uint32_t> resolve_lanes(const Jobs& jobs, uint32_t budget, uint64_t frames,
                               uint64_t frame_pixels) {
  if (!jobs.count) return auto_lanes(budget, frames, frame_pixels);
  const uint32_t lanes = *jobs.count;
  if (lanes > frames) {
    return fail("--jobs " + std::to_string(lanes) + " asks for more lanes than the " +
                std::to_string(frames) + " frame(s) to write");
  }
  return lanes;
}

uint32_t lane_cores(uint32_t budget, uint32_t lanes, uint32_t lane) {
  if (lanes == 0) return std::max(budget, 1u);
  const uint32_t share = budget / lanes + (lane < budget % lanes ? 1 : 0);
  return std::max(share, 1u);
}

}  // namespace alphacut
