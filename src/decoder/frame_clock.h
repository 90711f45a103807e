// Puts the reader's 100-ns frame times back on the video's own clock: a recognised frame-rate
// clock, else the container's media timescale, else the 100-ns units themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "decoder/container_timing.h"
#include "frame/media_timestamp.h"

namespace alphacut {

// A clock whose frame times are multiples of `granularity` ticks of 1/`timescale` second.
struct FrameClock {
  uint32_t timescale = 0;
  uint32_t granularity = 1;
  friend bool operator==(const FrameClock&, const FrameClock&) = default;
};

// `time` (100-ns units) in ticks of `clock`, rounded to the nearest multiple of the granularity,
// halves away from zero. Exact; a granularity of 0 counts as 1.
__int128 snap_to_clock(int64_t time, FrameClock clock);

// The clock choice of one stream, frame by frame. Never reset; one per decoder.
class NativeFrameClock {
 public:
  // Starts with the container's clock when its timescale is positive as a signed 32-bit value.
  explicit NativeFrameClock(const ContainerTiming& timing);

  // The timestamp of the next frame, whose reader time is `time` (100-ns units). Records the time
  // and may change the clock; fails only for a timestamp beyond 64-bit ticks.
  Result<MediaTimestamp> timestamp_for(int64_t time);

  std::optional<FrameClock> container_clock() const { return container_; }
  std::optional<FrameClock> inferred_clock() const { return inferred_; }
  bool inference_exhausted() const { return exhausted_; }

 private:
  std::optional<FrameClock> infer() const;

  std::vector<int64_t> observed_;
  std::optional<FrameClock> container_;
  std::optional<FrameClock> inferred_;
  bool exhausted_ = false;
};

}  // namespace alphacut
