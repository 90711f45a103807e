// How many lanes a run uses and how many cores each may take: pure rules over the thread budget,
// the frame size and the number of frames.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "cli/args.h"

namespace alphacut {

// "auto" gives each lane at least this many cores. Measured on 8 cores, 30-second clips: two lanes
// of four cores beat four lanes of two, whose per-lane start-up and single-threaded ends cost more
// than the model gains, and eight lanes of one need more memory than a run should
// (bench/README.md).
inline constexpr uint32_t kMinLaneCores = 4;
// "auto" gives each lane at least this many frames, so that its warm-up (about a second of frames)
// and its start-up (opening the input, seeking, loading the model) stay small next to its work.
// Measured at 1080p: two lanes lose at 10 s (300 frames) and win from about 15 s, so 400 keeps
// clear of the crossing. Large frames cost each lane more to start (at 5 s, two lanes of 4K lose
// 27% where 1080p loses 15%), so they need longer lanes.
inline constexpr uint64_t kMinLaneFrames = 400;
inline constexpr uint64_t kMinLaneFramesLarge = 600;
inline constexpr uint64_t kLargeFramePixels = 2'100'000;  // above 1920x1088

// The cores the run may use in all: "--threads" when given, never more than `available` (the
// CPUs in the process's affinity), and at least 1.
uint32_t thread_budget(std::optional<uint32_t> threads, uint32_t available);

// The lanes "auto" picks for `frames` frames of `frame_pixels` pixels (0: not known) within
// `budget` cores: never more than the frames, 1 when there are too few to pay for a second lane.
uint32_t auto_lanes(uint32_t budget, uint64_t frames, uint64_t frame_pixels);

// The lanes `jobs` asks for over `frames` frames (a piece's own, for a piece of a split run). A
// number larger than the frames fails, naming both.
Result<uint32_t> resolve_lanes(const Jobs& jobs, uint32_t budget, uint64_t frames,
                               uint64_t frame_pixels);

// The cores lane `lane` (0-based) of `lanes` may use: the budget shared out, the first lanes
// taking one more when it does not divide; at least 1.
uint32_t lane_cores(uint32_t budget, uint32_t lanes, uint32_t lane);

}  // namespace alphacut
