// How many lanes a run uses, how the cores are shared, and that the lanes' pieces are the pieces
// of a split run.
#include "lanes/lane_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "split/segment.h"

namespace alphacut {
namespace {

TEST(ThreadBudget, TheOptionWithinTheAvailableCores) {
  EXPECT_EQ(thread_budget(std::nullopt, 8), 8u);
  EXPECT_EQ(thread_budget(3u, 8), 3u);
  EXPECT_EQ(thread_budget(32u, 8), 8u);
  EXPECT_EQ(thread_budget(std::nullopt, 0), 1u);
  EXPECT_EQ(thread_budget(1u, 1), 1u);
}

// The figures "auto" was measured against on 8 cores (30 fps): one lane at 10 seconds, four lanes
// of two cores at 30, eight of one core at 60; one lane at 4K.
TEST(AutoLanes, PaysOnlyWhereTheFramesCoverTheWarmUps) {
  constexpr uint64_t k720 = 1280 * 720, k1080 = 1920 * 1080, k4k = 3840 * 2160;
  struct Case {
    uint32_t budget;
    uint64_t frames, pixels;
    uint32_t lanes;
  };
  const Case cases[] = {
      {8, 0, k1080, 1},          // no frames
      {8, 1, k1080, 1},          // one
      {8, 150, k1080, 1},        // 5 s
      {8, 300, k1080, 1},        // 10 s
      {8, 900, k1080, 4},        // 30 s: two cores a lane
      {8, 900, k720, 4},         // the same at 720p
      {8, 900, 1920 * 1088, 4},  // the largest frames lanes take
      {8, 900, k4k, 1},          // larger: the pictures' own work outweighs the model
      {8, 1800, k1080, 8},       // 60 s: one core a lane
      {1, 1800, k1080, 1},       // one core: one lane
      {2, 1800, k1080, 2},       // two cores: two lanes
      {8, 900, 1024 * 2048, 4},  // portrait
      {64, 100000, k1080, 8},    // many cores: within the memory, lanes of eight
  };

  for (const Case& c : cases) {
    const uint32_t lanes = auto_lanes(c.budget, LaneWork{c.frames, 30.0, c.pixels});
    EXPECT_EQ(lanes, c.lanes) << c.budget << " cores, " << c.frames << " frames of " << c.pixels;
  }
}

TEST(AutoLanes, NeverMoreThanTheFramesTheCoresOrTheMemory) {
  for (uint32_t budget : {1u, 3u, 8u, 64u}) {
    for (uint64_t frames : {uint64_t{0}, uint64_t{2}, uint64_t{7}, uint64_t{100000}}) {
      for (uint64_t pixels : {uint64_t{0}, uint64_t{1920 * 1080}, uint64_t{7680 * 4320}}) {
        const uint32_t lanes = auto_lanes(budget, LaneWork{frames, 60.0, pixels});
        EXPECT_GE(lanes, 1u);
        EXPECT_LE(lanes, std::max<uint64_t>(frames, 1));
        EXPECT_LE(lanes, budget);
        EXPECT_LE(lanes, lanes_within_memory(pixels));
      }
    }
  }
}

TEST(AutoLanes, TheEstimateCountsWarmUpsOnlyForLanes) {
  const LaneWork work{900, 30.0, 0};
  // One lane: its frames over the speed-up of the whole budget.
  EXPECT_DOUBLE_EQ(lanes_estimate(8, 1, work), 900.0 / kLaneSpeedup[8]);
  // Eight lanes of one core: each its share, a second of warm-up and its start.
  EXPECT_DOUBLE_EQ(lanes_estimate(8, 8, work),
                   std::ceil(900.0 / 8) + 30.0 * (1.0 + kLaneStartSeconds));
  // Past the table, a lane's speed-up stays flat.
  EXPECT_DOUBLE_EQ(lanes_estimate(64, 1, work), lanes_estimate(8, 1, work));
}

TEST(AutoLanes, LargerFramesFitFewerLanes) {
  EXPECT_GE(lanes_within_memory(0), 8u);
  EXPECT_GE(lanes_within_memory(1920 * 1080), 8u);
  EXPECT_LT(lanes_within_memory(3840 * 2160), lanes_within_memory(1920 * 1080));
  EXPECT_EQ(lanes_within_memory(uint64_t{1} << 40), 1u);
}

TEST(ResolveLanes, NumbersAutoAndRefusals) {
  EXPECT_EQ(resolve_lanes(Jobs{3u}, 8, LaneWork{10, 30.0, 0}).value(), 3u);
  EXPECT_EQ(resolve_lanes(Jobs{10u}, 8, LaneWork{10, 30.0, 0}).value(), 10u);  // one frame a lane
  EXPECT_EQ(resolve_lanes(Jobs{}, 8, LaneWork{10, 30.0, 0}).value(), 1u);
  EXPECT_EQ(resolve_lanes(Jobs{1u}, 8, LaneWork{10, 30.0, 0}).value(), 1u);
  EXPECT_EQ(resolve_lanes(Jobs{}, 8, LaneWork{1800, 30.0, 1920 * 1080}).value(), 8u);

  const auto too_many = resolve_lanes(Jobs{11u}, 8, LaneWork{10, 30.0, 0});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(),
            "--jobs 11 asks for more lanes than the 10 frame(s) to write");
}

TEST(LaneCores, TheBudgetSharedOutWithEveryLaneGettingOne) {
  struct Case {
    uint32_t budget, lanes;
    std::vector<uint32_t> cores;
  };
  const Case cases[] = {
      {8, 1, {8}}, {8, 2, {4, 4}}, {8, 3, {3, 3, 2}}, {3, 4, {1, 1, 1, 1}}, {1, 2, {1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> cores;
    for (uint32_t lane = 0; lane < c.lanes; ++lane)
      cores.push_back(lane_cores(c.budget, c.lanes, lane));
    EXPECT_EQ(cores, c.cores) << c.budget << " cores over " << c.lanes;
  }
}

// `count` frames on a 30 Hz clock, one tick apart.
FrameTimes frames_at_30(int64_t count) {
  FrameTimes times;
  times.timescale = 30;
  for (int64_t i = 0; i < count; ++i) times.ticks.push_back(i);
  return times;
}

// Lane K of N is piece K/N of a split run: consecutive, covering every frame (or the part's) once.
TEST(LanePieces, ConsecutiveAndCoveringTheFrames) {
  const FrameTimes times = frames_at_30(95);
  struct Case {
    uint32_t lanes;
    std::optional<TimeRange> range;
    uint64_t first, end;  // the frames the lanes cover together
  };
  const Case cases[] = {
      {2, std::nullopt, 0, 95},
      {7, std::nullopt, 0, 95},
      {95, std::nullopt, 0, 95},
      {3, TimeRange{1'000'000'000, 1'000'000'000, {}}, 30, 60},
      {4, TimeRange{2'000'000'000, std::nullopt, {}}, 60, 95},
  };
  for (const Case& c : cases) {
    uint64_t next = c.first;
    for (uint32_t k = 1; k <= c.lanes; ++k) {
      const PieceSpan span = place_piece(Segment{k, c.lanes}, times, c.range).value();
      EXPECT_EQ(span.frames.first, next) << "lane " << k << " of " << c.lanes;
      EXPECT_GT(span.frames.end, span.frames.first) << "lane " << k << " of " << c.lanes;
      next = span.frames.end;
    }
    EXPECT_EQ(next, c.end) << c.lanes << " lanes";
  }
}

// The lanes of piece K/N: consecutive, covering exactly the piece's frames; the first warmed as
// the piece itself is (a part's first piece from one second before the part's start), the others
// on the second before their own first frame; only the last lane of the last piece reads to the
// input's end.
TEST(LanePieces, LanesOfAPieceCoverItsFramesAndTheFirstIsWarmedAsThePiece) {
  const FrameTimes times = frames_at_30(95);
  struct Case {
    Segment piece;
    uint32_t lanes;
    std::optional<TimeRange> range;
  };
  const Case cases[] = {
      {{1, 3}, 2, std::nullopt},
      {{2, 3}, 3, std::nullopt},
      {{3, 3}, 2, std::nullopt},
      {{1, 2}, 3, TimeRange{1'500'000'000, 1'000'000'000, {}}},
      {{2, 2}, 2, TimeRange{1'000'000'000, std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    const PieceSpan piece = place_piece(c.piece, times, c.range).value();
    uint64_t next = piece.frames.first;
    for (uint32_t k = 1; k <= c.lanes; ++k) {
      const std::string what = "lane " + std::to_string(k) + " of piece " +
                               std::to_string(c.piece.index) + "/" + std::to_string(c.piece.count);
      const PieceSpan lane = place_piece(c.piece, times, c.range, Segment{k, c.lanes}).value();
      EXPECT_EQ(lane.frames.first, next) << what;
      EXPECT_GT(lane.frames.end, lane.frames.first) << what;
      EXPECT_EQ(lane.origin, piece.origin) << what;
      EXPECT_EQ(lane.to_input_end, piece.to_input_end && k == c.lanes) << what;
      if (k == 1) {
        EXPECT_EQ(lane.warm_up_first, piece.warm_up_first) << what;
      } else {
        // Thirty frames a second: the warm-up is the thirty frames before, or all there are.
        EXPECT_EQ(lane.warm_up_first, lane.frames.first - std::min<uint64_t>(lane.frames.first, 30))
            << what;
      }
      next = lane.frames.end;
    }
    EXPECT_EQ(next, piece.frames.end);
  }
  const auto too_many = place_piece(Segment{1, 3}, times, std::nullopt, Segment{32, 32});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "cannot split 31 frame(s) into 32 pieces");
}

}  // namespace
}  // namespace alphacut
