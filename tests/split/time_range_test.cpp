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

// The one warm-up rule a part's reader and a piece's placing share: the edge itself warms.
TEST(WarmUp, FramesUpToOneSecondBeforeWarmTheModel) {
  struct Case {
    __int128 numerator, denominator;
    bool warms;
  };
  const Case cases[] = {
      {30000, 30000, true},   // exactly one second before, on a 30000 clock
      {30001, 30000, false},  // one tick further
      {1001, 30000, true},    // the frame before
      {0, 1, true},           // the first frame itself
      // As a part's reader asks it: a 2^62-tick gap on a 2^31 - 1 clock, 10^9 ns times the clocks.
      {__int128{1} << 62, __int128{1'000'000'000} * INT32_MAX * INT32_MAX, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(warms_up(c.numerator, c.denominator), c.warms)
        << static_cast<double>(c.numerator) << "/" << static_cast<double>(c.denominator);
  }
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
