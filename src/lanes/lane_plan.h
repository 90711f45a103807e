// How many lanes a run uses and how many cores each may take: pure rules over the thread budget,
// the frame size and the number of frames.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "cli/args.h"

namespace alphacut {

// What "auto" weighs. It estimates how long each number of lanes takes, in frames of one core:
// each lane's share of the frames, and for lanes at all each lane's warm-up and start (seeking,
// loading the model), divided by how much faster a lane runs on its share of the cores than on
// one core; it picks the fastest, fewer lanes unless more are clearly faster, and never more than
// the frame size lets fit in kAutoLanesMemory (bench/README.md has the figures behind it).
//
// How much faster one lane runs on N cores than on one (index N), the model's scaling measured at
// 1080p with its ends: one recurrent stream cannot use many cores well, so lanes of one core each
// make the most of a machine once the frames pay for their warm-ups. Past the table, flat.
inline constexpr double kLaneSpeedup[] = {1.0, 1.0, 1.6, 2.0, 2.35, 2.9, 3.4, 3.9, 4.4};
// A lane's start beside its warm-up, in the same frames: seeking to its first frame and loading
// the model, about half a second.
inline constexpr double kLaneStartSeconds = 0.5;
// More lanes must be at least this much faster by the estimate: each costs memory, and at 1080p,
// 30 s, eight lanes of one core were only 6% faster than four of two in 1.7 times the memory.
inline constexpr double kAutoLanesMargin = 0.9;
// The memory the lanes "auto" picks may hold together, from the run's own and each lane's share:
// the model's sessions and codecs, and the frames in flight.
inline constexpr uint64_t kAutoLanesMemory = uint64_t{2560} << 20;
inline constexpr uint64_t kRunMemory = uint64_t{256} << 20;
inline constexpr uint64_t kLaneMemory = uint64_t{80} << 20;
inline constexpr uint64_t kLaneMemoryPerPixel = 36;

// Above this frame size "auto" runs one lane: there the pictures' own decoding, conversion and
// encoding outweigh the model, and one lane spreads them over every core's row bands where lanes
// each have their own share. At 4K, 30 s, two lanes were 7% slower than one and four 12%.
inline constexpr uint64_t kLanesMaxFramePixels = 2'100'000;  // 1920x1088 and below

// What "auto" knows of the frames: how many, and how many fall in a second (a lane's warm-up).
struct LaneWork {
  uint64_t frames = 0;
  double frames_per_second = 30.0;
  uint64_t frame_pixels = 0;  // 0: not known
};

// The cores the run may use in all: "--threads" when given, never more than `available` (the
// CPUs in the process's affinity), and at least 1.
uint32_t thread_budget(std::optional<uint32_t> threads, uint32_t available);

// The lanes "auto" picks for `work` within `budget` cores: never more than the frames or than fit
// the memory, 1 when lanes would not pay for their warm-ups or the frames are larger than
// kLanesMaxFramePixels.
uint32_t auto_lanes(uint32_t budget, const LaneWork& work);

// The estimate "auto" compares, in frames of one core: the slowest lane's frames, warm-up and start
// over its speed-up on its share of the budget.
double lanes_estimate(uint32_t budget, uint32_t lanes, const LaneWork& work);

// The most lanes whose frames of `frame_pixels` pixels fit kAutoLanesMemory; at least 1.
uint32_t lanes_within_memory(uint64_t frame_pixels);

// The lanes `jobs` asks for over `work` (a piece's own frames, for a piece of a split run). A
// number larger than the frames fails, naming both.
Result<uint32_t> resolve_lanes(const Jobs& jobs, uint32_t budget, const LaneWork& work);

// The cores lane `lane` (0-based) of `lanes` may use: the budget shared out, the first lanes
// taking one more when it does not divide; at least 1.
uint32_t lane_cores(uint32_t budget, uint32_t lanes, uint32_t lane);

}  // namespace alphacut
