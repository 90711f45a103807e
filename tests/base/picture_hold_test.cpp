// The hold rule every writer times its pictures by (the mask encoder, the cutout writer, the join
// and the H.264 transform), pinned once over the clocks and shapes real inputs have.
#include "base/picture_hold.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace alphacut {
namespace {

constexpr int64_t kFallback = 333333;

// Times the pictures as a writer does: each held until the next one's time, the last up to the
// end, else as long as the one before, else the fallback.
std::vector<int64_t> durations_of(const std::vector<int64_t>& times, std::optional<int64_t> end) {
  std::vector<int64_t> durations;
  for (size_t i = 1; i < times.size(); ++i) {
    durations.push_back(static_cast<int64_t>(held_duration(times[i - 1], times[i])));
  }
  const std::optional<int64_t> previous =
      durations.empty() ? std::nullopt : std::optional<int64_t>(durations.back());
  durations.push_back(last_held_duration(times.back(), end, previous).value_or(kFallback));
  return durations;
}

TEST(PictureHold, EachPictureLastsUntilTheNextAndTheLastUntilTheEnd) {
  const std::optional<int64_t> none;
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    std::optional<int64_t> end;
    std::vector<int64_t> durations;
  };
  const Case cases[] = {
      {"regular 25 fps in 100 ns", {0, 400000, 800000}, 1200000, {400000, 400000, 400000}},
      {"irregular 90 kHz times", {0, 3000, 6256, 9836}, 12215, {3000, 3256, 3580, 2379}},
      {"last without an end lasts as the one before", {0, 3000, 6256}, none, {3000, 3256, 3256}},
      {"an end at the last picture is ignored", {0, 3000, 6256}, 6256, {3000, 3256, 3256}},
      {"an end before the last picture is ignored", {0, 3000, 6256}, 5000, {3000, 3256, 3256}},
      {"one picture up to the end", {1000}, 4000, {3000}},
      {"one picture, no end: the fallback", {1000}, none, {kFallback}},
      {"times need not start at zero", {-2000, -1000, 500}, 900, {1000, 1500, 400}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durations_of(c.times, c.end), c.durations) << c.name;
  }
}

TEST(PictureHold, DistancesAreExactWhereSixtyFourBitsOverflow) {
  EXPECT_EQ(held_duration(INT64_MIN, INT64_MAX), (__int128{1} << 64) - 1);
  EXPECT_LT(held_duration(5, 5), 1);  // not increasing: the caller refuses it
  // An end further away than a 64-bit duration holds is a hint that does not count.
  EXPECT_EQ(last_held_duration(INT64_MIN, INT64_MAX, 7), 7);
  EXPECT_EQ(last_held_duration(0, std::nullopt), std::nullopt);
}

TEST(PictureStamps, TheNewestWaitsForItsDurationAndOutputGoesInOrder) {
  PictureStamps stamps;
  EXPECT_FALSE(stamps.front_ready());
  stamps.push(0, std::nullopt);
  EXPECT_TRUE(stamps.last_waits());
  EXPECT_FALSE(stamps.front_ready());  // its packet waits with it
  stamps.set_last_duration(3000);
  stamps.push(3000, std::nullopt);
  ASSERT_TRUE(stamps.front_ready());
  EXPECT_EQ(stamps.take_front(), (PictureStamps::Stamp{0, 3000}));
  EXPECT_TRUE(stamps.last_waits());
  EXPECT_FALSE(stamps.front_ready());
  stamps.set_last_duration(3256);
  EXPECT_EQ(stamps.take_front(), (PictureStamps::Stamp{3000, 3256}));
  EXPECT_TRUE(stamps.empty());
}

// With B-pictures the encoder hands pictures back in decoding order: each finds its own duration
// by its time.
TEST(PictureStamps, ReorderedOutputFindsItsDurationByTime) {
  PictureStamps stamps;
  const int64_t times[] = {0, 400, 1000, 1300};
  for (size_t i = 0; i + 1 < std::size(times); ++i) {
    stamps.push(times[i], static_cast<int64_t>(held_duration(times[i], times[i + 1])));
  }
  EXPECT_EQ(stamps.take_duration_at(1000), 300);
  EXPECT_EQ(stamps.take_duration_at(400), 600);
  EXPECT_EQ(stamps.take_duration_at(400), std::nullopt);  // taken once
  EXPECT_EQ(stamps.take_duration_at(0), 400);
  EXPECT_TRUE(stamps.empty());
}

}  // namespace
}  // namespace alphacut
