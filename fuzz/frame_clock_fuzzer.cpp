// Feeds the frame clock a container timescale and a sequence of reader times drawn from the input
// (raw 64-bit values, or steps from the previous time so that real frame rates with jitter come
// up): every timestamp must have a positive timescale, lie within 0.1 ms of its reader time, sit
// on the clock the state says is in force, and the state may only move the ways it is allowed to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder/frame_clock.h"
#include "fuzz_support.h"

namespace {

using Int128 = __int128;
constexpr int32_t kReaderTimescale = 10'000'000;
constexpr size_t kMaxTimes = 600;

using Input = alphacut::fuzz::FuzzInput;

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "frame clock broke its contract", what);
}

// `previous` + `delta`, kept at `previous` where that would leave 64 bits.
int64_t step(int64_t previous, int64_t delta) {
  const Int128 sum = Int128{previous} + delta;
  return sum > INT64_MAX || sum < INT64_MIN ? previous : static_cast<int64_t>(sum);
}

// The next reader time: a raw value, or the previous time plus a frame step of a common rate
// (100-ns units, rounded as the reader rounds) with a little jitter, or a free step.
int64_t next_time(Input& in, int64_t previous, uint64_t frame_index) {
  static constexpr int64_t kRates[][2] = {{24000, 1001}, {25, 1}, {30000, 1001}, {30, 1},
                                          {50, 1},       {60, 1}, {60000, 1001}, {90000, 3001}};
  const uint8_t mode = in.take<uint8_t>();
  switch (mode % 4) {
    case 0:
      return in.take<int64_t>();
    case 1: {
      const auto& rate = kRates[(mode >> 2) % 8];
      const Int128 exact =
          (Int128{static_cast<int64_t>(frame_index)} * rate[1] * kReaderTimescale + rate[0] / 2) /
          rate[0];
      return static_cast<int64_t>(exact) + in.take<int8_t>() % 3;
    }
    case 2:
      return step(previous, in.take<int16_t>());
    default:
      return step(previous, in.take<int32_t>());
  }
}

alphacut::ContainerTiming timing(Input& in) {
  alphacut::ContainerTiming result;
  const uint8_t choice = in.take<uint8_t>();
  if (choice % 3 == 0) return result;  // no timescale
  static constexpr uint32_t kCommon[] = {600, 1000, 12800, 15360, 24000, 30000, 90000, 10'000'000};
  result.timescale = choice % 3 == 1 ? kCommon[(choice >> 2) % 8] : in.take<uint32_t>();
  if (*result.timescale == 0) result.timescale.reset();  // the box reader never reports 0
  return result;
}

void check_timestamp(const alphacut::NativeFrameClock& clock, int64_t time,
                     const alphacut::MediaTimestamp& stamp) {
  const int32_t timescale = stamp.timescale();
  check(timescale > 0, "timescale not positive");
  const Int128 distance = Int128{stamp.ticks()} * kReaderTimescale - Int128{time} * timescale;
  check((distance < 0 ? -distance : distance) <= Int128{1000} * timescale,
        "timestamp more than 0.1 ms from the reader time");
  if (const auto inferred = clock.inferred_clock()) {
    check(static_cast<uint32_t>(timescale) == inferred->timescale, "not on the inferred clock");
    check(stamp.ticks() % inferred->granularity == 0, "off the inferred clock's grid");
  } else if (const auto container = clock.container_clock()) {
    check(static_cast<uint32_t>(timescale) == container->timescale, "not on the container clock");
  } else {
    check(timescale == kReaderTimescale && stamp.ticks() == time, "not the reader's own time");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const auto container = timing(in);
  alphacut::NativeFrameClock clock(container);
  const bool had_container = clock.container_clock().has_value();
  check(had_container == (container.timescale && static_cast<int32_t>(*container.timescale) > 0),
        "container clock chosen against its timescale");
  int64_t time = 0;
  bool container_dropped = !had_container;
  bool exhausted = false;
  for (size_t frame = 0; frame < kMaxTimes && !in.empty(); ++frame) {
    time = next_time(in, time, frame);
    const auto stamp = clock.timestamp_for(time);
    if (stamp) {
      check_timestamp(clock, time, *stamp);
    } else {
      // Only a container clock finer than the reader's units can push ticks past 64 bits.
      check(stamp.error().message() == "native-frame-clock timestamp is outside range",
            "unexpected error");
      check(clock.container_clock() && clock.container_clock()->timescale > kReaderTimescale &&
                !clock.inferred_clock(),
            "range error on a clock that cannot overflow");
    }
    check(!clock.inferred_clock() || frame + 1 >= 8, "clock inferred before the eighth frame");
    check(!(container_dropped && clock.container_clock()), "dropped container clock came back");
    check(!(exhausted && !clock.inference_exhausted()), "exhausted inference came back");
    check(!(clock.inference_exhausted() && clock.inferred_clock()), "inferred after exhaustion");
    container_dropped = container_dropped || !clock.container_clock();
    exhausted = clock.inference_exhausted();
  }
  return 0;
}
