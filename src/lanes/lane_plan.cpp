/*
 * Turns a core budget and an amount of work into a lane count and a core share per lane.
 * resolve_lanes takes an explicit count, or lets auto_lanes compare lanes_estimate over the counts
 * that budget, frames and memory allow. No state is kept, so equal inputs give equal plans.
 */
#include "lanes/lane_plan.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

namespace alphacut {

uint32_t thread_budget(std::optional<uint32_t> threads, uint32_t available) {
  const uint32_t cores = std::max(available, 1u);
  return threads ? std::clamp(*threads, 1u, cores) : cores;
}

namespace {

double lane_speedup(uint32_t cores) {
  constexpr uint32_t kLast = std::size(kLaneSpeedup) - 1;
  return kLaneSpeedup[std::clamp(cores, 1u, kLast)];
}

}  // namespace

double lanes_estimate(uint32_t budget, uint32_t lanes, const LaneWork& work) {
  lanes = std::max(lanes, 1u);
  // The first lanes take the frames that do not divide; the last lanes the fewest cores.
  double frames = std::ceil(static_cast<double>(work.frames) / lanes);
  if (lanes > 1) frames += work.frames_per_second * (1.0 + kLaneStartSeconds);
  return frames / lane_speedup(std::max(budget / lanes, 1u));
}

uint32_t lanes_within_memory(uint64_t frame_pixels) {
  // The pixel cap keeps the product within 64 bits. At 1920x1080 a lane takes about 151 MiB of the
  // 2304 left, so 15 fit.
  const uint64_t lane =
      kLaneMemory + kLaneMemoryPerPixel * std::min<uint64_t>(frame_pixels, 1ull << 40);
  return static_cast<uint32_t>(std::max<uint64_t>((kAutoLanesMemory - kRunMemory) / lane, 1));
}

uint32_t auto_lanes(uint32_t budget, const LaneWork& work) {
  if (work.frame_pixels > kLanesMaxFramePixels) return 1;
  const uint64_t most = std::min<uint64_t>(
      {budget, std::max<uint64_t>(work.frames, 1), lanes_within_memory(work.frame_pixels)});
  uint32_t best = 1;
  double best_estimate = lanes_estimate(budget, 1, work);
  for (uint32_t lanes = 2; lanes <= most; ++lanes) {
    const double estimate = lanes_estimate(budget, lanes, work);
    // A larger count must beat the best so far by the margin. With 8 cores and 900 frames at 30
    // per second, one lane estimates 204.5, four 168.75 and eight 158; four wins, since 158 is not
    // below 151.9.
    if (estimate < best_estimate * kAutoLanesMargin) {
      best = lanes;
      best_estimate = estimate;
    }
  }
  return best;
}

Result<uint32_t> resolve_lanes(const Jobs& jobs, uint32_t budget, const LaneWork& work) {
  const uint64_t frames = work.frames;
  if (!jobs.count) return auto_lanes(budget, work);
  const uint32_t lanes = *jobs.count;
  if (lanes > frames) {
    return fail("--jobs " + std::to_string(lanes) + " asks for more lanes than the " +
                std::to_string(frames) + " frame(s) to write");
  }
  return lanes;
}

uint32_t lane_cores(uint32_t budget, uint32_t lanes, uint32_t lane) {
  if (lanes == 0) return std::max(budget, 1u);
  // Eight cores over three lanes give 3, 3 and 2.
  const uint32_t share = budget / lanes + (lane < budget % lanes ? 1 : 0);
  return std::max(share, 1u);
}

}  // namespace alphacut
