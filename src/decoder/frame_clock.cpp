#include "decoder/frame_clock.h"

#include <array>

#include "base/time_units.h"
#include "frame/media_timestamp.h"

namespace alphacut {
namespace {

using Int128 = __int128;

constexpr Int128 kUnitsPerSecond = kHundredNsPerSecond;  // the reader's 100-ns units
constexpr Int128 kTolerance = 1000;                      // 0.1 ms in reader units
constexpr size_t kFramesBeforeInference = 8;

// Common frame clocks in the order they are tried: frame rates first, then fine tick grids.
constexpr std::array<FrameClock, 21> kCandidates = {{
    {24000, 1001}, {24, 1},    {25, 1},       {30000, 1001}, {30, 1},   {48000, 1001},
    {48, 1},       {50, 1},    {60000, 1001}, {60, 1},       {100, 1},  {120000, 1001},
    {120, 1},      {150, 1},   {240, 1},      {600, 1},      {1000, 1}, {15360, 1},
    {30000, 1},    {60000, 1}, {90000, 1},
}};

Int128 magnitude(Int128 value) {
  return value < 0 ? -value : value;
}

// Whether `time` lies on `clock` within the reader's error. The distance is compared scaled by
// the timescale: |s * 10^7 - time * timescale| against tolerance * timescale.
bool fits(int64_t time, FrameClock clock, bool fine_grids_need_exact) {
  const Int128 timescale = clock.timescale;
  const Int128 distance =
      magnitude(snap_to_clock(time, clock) * kUnitsPerSecond - time * timescale);
  // A grid step below 0.2 ms (granularity / timescale < 1 / 5000) is shorter than twice the
  // tolerance, so every time would fit it; such a clock is only evidence when the time lies on it
  // up to the reader's own 100-ns rounding.
  const bool fine_grid = Int128{clock.granularity} * 5000 < timescale;
  if (fine_grids_need_exact && fine_grid) return distance <= timescale;
  return distance <= kTolerance * timescale;
}

Result<MediaTimestamp> convert(int64_t time, FrameClock clock) {
  const Int128 ticks = snap_to_clock(time, clock);
  if (ticks < INT64_MIN || ticks > INT64_MAX) {
    return fail("native-frame-clock timestamp is outside range");
  }
  if (clock.timescale > INT32_MAX) return fail("native-frame-clock timescale is outside range");
  return MediaTimestamp::create(static_cast<int64_t>(ticks), static_cast<int32_t>(clock.timescale));
}

}  // namespace

Int128 snap_to_clock(int64_t time, FrameClock clock) {
  // The reader's time on the clock, to the nearest tick; its timescale is a positive constant.
  const MediaTimestamp reader_time = *MediaTimestamp::create(time, kHundredNsPerSecond);
  const Int128 ticks = reader_time.in_units(clock.timescale, Rounding::Nearest);
  const Int128 granularity = clock.granularity == 0 ? 1 : clock.granularity;
  const Int128 half = granularity / 2;
  const Int128 q = ticks >= 0 ? ticks + half : ticks - half;
  return q - q % granularity;
}

NativeFrameClock::NativeFrameClock(const ContainerTiming& timing) {
  if (timing.timescale && static_cast<int32_t>(*timing.timescale) > 0) {
    container_ = FrameClock{*timing.timescale, 1};
  }
}

std::optional<FrameClock> NativeFrameClock::infer() const {
  for (const FrameClock& candidate : kCandidates) {
    bool all_fit = true;
    for (const int64_t time : observed_) {
      if (!fits(time, candidate, true)) {
        all_fit = false;
        break;
      }
    }
    if (all_fit) return candidate;
  }
  return std::nullopt;
}

Result<MediaTimestamp> NativeFrameClock::timestamp_for(int64_t time) {
  observed_.push_back(time);
  if (inferred_) {
    if (fits(time, *inferred_, true)) return convert(time, *inferred_);
    inferred_.reset();
  }
  if (!exhausted_ && observed_.size() >= kFramesBeforeInference) {
    inferred_ = infer();
    if (inferred_) return convert(time, *inferred_);
    exhausted_ = true;
  }
  // The container's clock is the file's own, not a guess: the reader's times are rounded from
  // it, so the plain 0.1 ms test applies whatever its step.
  if (container_) {
    if (fits(time, *container_, false)) return convert(time, *container_);
    container_.reset();
  }
  return MediaTimestamp::create(time, static_cast<int32_t>(kUnitsPerSecond));
}

}  // namespace alphacut
