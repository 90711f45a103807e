// Exact time arithmetic of a part of the clip: rebasing across clocks and the seek position.
#include "split/time_range.h"

#include <gtest/gtest.h>

#include "cli/time_text.h"

namespace alphacut {
namespace {

MediaTimestamp ts(int64_t ticks, int32_t timescale) {
  return MediaTimestamp::create(ticks, timescale).value();
}

TEST(RebaseTime, ExactOnOneClockRoundedAcrossClocks) {
  struct Case {
    MediaTimestamp time, origin, expected;
  };
  const Case cases[] = {
      {ts(75, 25), ts(50, 25), ts(25, 25)},
      {ts(50, 25), ts(50, 25), ts(0, 25)},
      // The origin on another clock is put on the frame's clock, halves away from zero.
      {ts(3003, 30000), ts(1, 10), ts(3, 30000)},
      {ts(10, 3), ts(1, 2), ts(8, 3)},     // 1/2 s is 1.5 thirds: 2
      {ts(-10, 3), ts(-1, 2), ts(-8, 3)},  // -1.5 thirds: -2
      {ts(INT64_MIN, 1), ts(0, 7), ts(INT64_MIN, 1)},
  };
  for (const auto& c : cases) {
    const Result<MediaTimestamp> rebased = rebase_time(c.time, c.origin);
    ASSERT_TRUE(rebased);
    EXPECT_EQ(*rebased, c.expected) << c.time.ticks() << "/" << c.time.timescale();
  }
  EXPECT_EQ(rebase_time(ts(INT64_MIN, 1), ts(1, 1)).error().message(),
            "rebased frame time overflowed");
}

TEST(SecondsText, NoTrailingZeros) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {12'000'000'000, "12"},
      {7'250'000'000, "7.25"},
      {40'000'000, "0.04"},
      {1, "0.000000001"},
      {-1'500'000'000, "-1.5"},
      {INT64_MIN, "-9223372036.854775808"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(seconds_text(ns), text);
}

}  // namespace
}  // namespace alphacut
