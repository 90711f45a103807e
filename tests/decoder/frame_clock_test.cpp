#include "decoder/frame_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace alphacut {
namespace {

using Stamp = std::pair<int64_t, int32_t>;  // ticks, timescale

ContainerTiming container(std::optional<uint32_t> timescale) {
  ContainerTiming timing;
  timing.timescale = timescale;
  return timing;
}

// Runs the reader times through one clock and returns every frame's timestamp.
std::vector<Stamp> run(NativeFrameClock& clock, const std::vector<int64_t>& times) {
  std::vector<Stamp> stamps;
  for (const int64_t time : times) {
    const auto stamp = clock.timestamp_for(time);
    EXPECT_TRUE(stamp) << stamp.error().message();
    if (stamp) stamps.emplace_back(stamp->ticks(), stamp->timescale());
  }
  return stamps;
}

// The reader's time of tick k on a clock: k / rate seconds rounded to 100 ns, halves away.
int64_t reader_time(int64_t k, int64_t numerator, int64_t denominator) {
  const __int128 scaled = __int128{k} * numerator * 10'000'000;
  return static_cast<int64_t>((scaled + denominator / 2) / denominator);
}

std::vector<int64_t> times_on(const std::vector<int64_t>& ticks, int64_t numerator,
                              int64_t denominator) {
  std::vector<int64_t> times;
  for (const int64_t k : ticks) times.push_back(reader_time(k, numerator, denominator));
  return times;
}

std::vector<int64_t> range(int64_t count) {
  std::vector<int64_t> out;
  for (int64_t k = 0; k < count; ++k) out.push_back(k);
  return out;
}

TEST(SnapToClock, RoundsToTheGranularityWithHalvesAwayFromZero) {
  struct Case {
    int64_t time;
    FrameClock clock;
    int64_t ticks;
  };
  const Case cases[] = {
      {400000, {25, 1}, 1},          {-400000, {25, 1}, -1},
      {200000, {25, 1}, 1},          {-200000, {25, 1}, -1},
      {199999, {25, 1}, 0},          {5000000, {90000, 1}, 45000},
      {333667, {30000, 1001}, 1001}, {-333667, {30000, 1001}, -1001},
      {166833, {30000, 1001}, 0},    {INT64_MIN, {1, 1}, -922337203685},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snap_to_clock(c.time, c.clock), c.ticks)
        << c.time << " on " << c.clock.timescale << "/" << c.clock.granularity;
  }
}

TEST(NativeFrameClock, RecognisesCommonRatesAtTheEighthFrame) {
  struct Case {
    const char* name;
    int64_t numerator, denominator;  // frame k is at k * numerator / denominator seconds
    FrameClock clock;
    int64_t ticks_per_frame;
  };
  const Case cases[] = {
      {"25 fps", 1, 25, {25, 1}, 1},
      {"29.97 fps", 1001, 30000, {30000, 1001}, 1001},
      // The fourth time sits exactly at the (30000, 1001) tolerance; the fifth breaks it.
      {"30 fps", 1, 30, {30, 1}, 1},
      {"23.976 fps", 1001, 24000, {24000, 1001}, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeFrameClock clock(container(std::nullopt));
    const auto times = times_on(range(12), c.numerator, c.denominator);
    const auto stamps = run(clock, times);
    ASSERT_EQ(stamps.size(), 12u);
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(stamps[k], (Stamp{times[k], 10'000'000}));
    for (size_t k = 7; k < 12; ++k) {
      EXPECT_EQ(stamps[k], (Stamp{c.ticks_per_frame * int64_t(k), c.clock.timescale}));
    }
    EXPECT_EQ(clock.inferred_clock(), c.clock);
  }
}

TEST(NativeFrameClock, FirstFramesUseTheContainerClock) {
  NativeFrameClock clock(container(12800));
  const auto stamps = run(clock, times_on(range(9), 1, 25));
  EXPECT_EQ(stamps[1], (Stamp{512, 12800}));
  EXPECT_EQ(stamps[6], (Stamp{3072, 12800}));
  EXPECT_EQ(stamps[7], (Stamp{7, 25}));
  EXPECT_EQ(stamps[8], (Stamp{8, 25}));

  NativeFrameClock ninety(container(90000));
  EXPECT_EQ(run(ninety, {5'000'000}), (std::vector<Stamp>{{45000, 90000}}));
}

TEST(NativeFrameClock, ContainerClockNeedsAPositiveSigned32BitTimescale) {
  EXPECT_EQ(NativeFrameClock(container(0x7FFFFFFF)).container_clock(), (FrameClock{0x7FFFFFFF, 1}));
  EXPECT_FALSE(NativeFrameClock(container(0x80000000)).container_clock());
  EXPECT_FALSE(NativeFrameClock(container(0)).container_clock());
  EXPECT_FALSE(NativeFrameClock(container(std::nullopt)).container_clock());
}

TEST(NativeFrameClock, ABrokenClockIsReplacedByOneThatFitsEveryTime) {
  NativeFrameClock clock(container(std::nullopt));
  auto times = times_on(range(8), 1, 25);
  times.push_back(3'400'000);  // half-way between two 25 fps frames
  const auto stamps = run(clock, times);
  EXPECT_EQ(stamps.back(), (Stamp{17, 50}));
  EXPECT_EQ(clock.inferred_clock(), (FrameClock{50, 1}));
  // 25 fps broke once and never comes back, even for times on its grid.
  EXPECT_EQ(run(clock, {3'600'000}), (std::vector<Stamp>{{18, 50}}));
}

// A grid finer than 0.2 ms would fit any time within 0.1 ms; it is recognised only when the times
// lie on it up to the reader's 100-ns rounding.
TEST(NativeFrameClock, FineGridsAreRecognisedOnlyFromExactTimes) {
  const std::vector<int64_t> ninety_khz = {0,     3011,  6029,  9041,  12007,
                                           15061, 18013, 21089, 24001, 27077};
  NativeFrameClock on_90k(container(std::nullopt));
  const auto stamps = run(on_90k, times_on(ninety_khz, 1, 90000));
  EXPECT_EQ(on_90k.inferred_clock(), (FrameClock{90000, 1}));
  for (size_t k = 7; k < stamps.size(); ++k) EXPECT_EQ(stamps[k], (Stamp{ninety_khz[k], 90000}));

  NativeFrameClock on_90k_container(container(90000));
  const auto container_stamps = run(on_90k_container, times_on(ninety_khz, 1, 90000));
  for (size_t k = 0; k < stamps.size(); ++k) {
    EXPECT_EQ(container_stamps[k], (Stamp{ninety_khz[k], 90000}));
  }

  const std::vector<int64_t> grid_15360 = {0, 1001, 2003, 2999, 4007, 5011, 6007, 7001, 8009};
  NativeFrameClock on_15360(container(std::nullopt));
  const auto stamps_15360 = run(on_15360, times_on(grid_15360, 1, 15360));
  EXPECT_EQ(on_15360.inferred_clock(), (FrameClock{15360, 1}));
  EXPECT_EQ(stamps_15360.back(), (Stamp{8009, 15360}));
}

TEST(NativeFrameClock, IrregularTimesExhaustInferenceAndKeepTheContainerClockWhileItFits) {
  // Within 0.1 ms of whole milliseconds for four frames, then off every grid.
  const std::vector<int64_t> times = {0,       400123,  800457,  1200789, 1601111,
                                      2003333, 2404447, 2805559, 3206661, 3607771};
  NativeFrameClock ms(container(1000));
  const auto stamps = run(ms, times);
  EXPECT_EQ(stamps[3], (Stamp{120, 1000}));
  for (size_t k = 4; k < times.size(); ++k) EXPECT_EQ(stamps[k], (Stamp{times[k], 10'000'000}));
  EXPECT_TRUE(ms.inference_exhausted());
  EXPECT_FALSE(ms.inferred_clock());
  EXPECT_FALSE(ms.container_clock());

  // The container's own clock keeps the plain 0.1 ms test, fine grid or not.
  NativeFrameClock fine(container(90000));
  const auto fine_stamps = run(fine, times);
  EXPECT_TRUE(fine.inference_exhausted());
  EXPECT_EQ(fine.container_clock(), (FrameClock{90000, 1}));
  EXPECT_EQ(fine_stamps.back(), (Stamp{32470, 90000}));  // 3607771 x 0.009 rounded
}

TEST(NativeFrameClock, TimesBeyond64BitTicksFailButAreRecorded) {
  NativeFrameClock clock(container(0x7FFFFFFF));
  const auto stamp = clock.timestamp_for(INT64_MAX);
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().message(), "native-frame-clock timestamp is outside range");
  EXPECT_TRUE(clock.container_clock());
  // Negative times on the container clock round symmetrically.
  EXPECT_EQ(run(clock, {-1}), (std::vector<Stamp>{{-215, 0x7FFFFFFF}}));
}

}  // namespace
}  // namespace alphacut
