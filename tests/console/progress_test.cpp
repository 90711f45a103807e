// Progress lines: formatting, the one-second rule, clamping and the closing line.
#include "console/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/time_text.h"
#include "console/human_progress.h"

namespace alphacut {
namespace {

using std::chrono::milliseconds;

TEST(FormatSeconds, TwoDecimalsCorrectlyRoundedTiesToEven) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.00"},
      {3.5, "3.50"},
      {125.04, "125.04"},
      {12.5, "12.50"},
      // Exact binary halfway cases go to the even digit.
      {0.125, "0.12"},
      {0.375, "0.38"},
      {0.625, "0.62"},
      {0.875, "0.88"},
      {1000000000000000.125, "1000000000000000.12"},
      // Decimal-looking ties are not ties in binary: the stored value decides.
      {1.005, "1.00"},  // 1.00499999999999989...
      {0.005, "0.01"},  // 0.00500000000000000010...
      {2.675, "2.67"},  // 2.67499999999999982...
      {0.995, "0.99"},  // 0.99499999999999999555...
      {9.999, "10.00"},
      {9223372036854775807.0, "9223372036854775808.00"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_seconds(value), text) << value;
}

// A clock the test sets by hand.
class ManualClock final : public Clock {
 public:
  ClockReading now() override { return now_; }
  ClockReading at(milliseconds offset) const { return start_ + offset; }
  void set(milliseconds offset) { now_ = start_ + offset; }

 private:
  ClockReading start_ = ClockReading{} + std::chrono::hours(5);
  ClockReading now_ = start_;
};

class ProgressTest : public ::testing::Test {
 protected:
  // The console text written since the previous call.
  std::string take() {
    const std::string all = console_.str();
    return all.substr(std::exchange(seen_, all.size()));
  }

  std::ostringstream console_;
  ManualClock clock_;
  size_t seen_ = 0;
};

TEST_F(ProgressTest, BeginAlwaysWritesZero) {
  ProgressReporter known(12.5, console_, clock_);
  known.begin();
  EXPECT_EQ(take(), "PROGRESS: 0.00/12.50 0\n");
  ProgressReporter unknown(std::nullopt, console_, clock_);
  unknown.begin();
  EXPECT_EQ(take(), "PROGRESS: 0.00/NaN 0\n");
  // Even a negative total: the shown value is clamped to it.
  ProgressReporter negative(-1.0, console_, clock_);
  negative.begin();
  EXPECT_EQ(take(), "PROGRESS: -1.00/-1.00 0\n");
}

TEST_F(ProgressTest, LoopLinesAreAtLeastOneWholeSecondApart) {
  ProgressReporter p(100.0, console_, clock_);
  p.begin();
  take();
  p.on_frame(1, 0.5, clock_.at(milliseconds(999)));
  EXPECT_EQ(take(), "");
  p.on_frame(2, 1.5, clock_.at(milliseconds(1000)));
  EXPECT_EQ(take(), "PROGRESS: 1.50/100.00 2\n");
  p.on_frame(3, 2.5, clock_.at(milliseconds(1999)));
  EXPECT_EQ(take(), "");
  p.on_frame(4, 3.5, clock_.at(milliseconds(2000)));
  EXPECT_EQ(take(), "PROGRESS: 3.50/100.00 4\n");
  p.on_frame(5, 30.0, clock_.at(milliseconds(9000)));
  EXPECT_EQ(take(), "PROGRESS: 30.00/100.00 5\n");
}

TEST_F(ProgressTest, FrameWithoutBeginWritesAtOnce) {
  ProgressReporter p(10.0, console_, clock_);
  p.on_frame(1, 0.25, clock_.at(milliseconds(0)));
  EXPECT_EQ(take(), "PROGRESS: 0.25/10.00 1\n");
}

TEST_F(ProgressTest, ShownValuesAreClamped) {
  ProgressReporter known(5.0, console_, clock_);
  known.on_frame(1, -2.0, clock_.at(milliseconds(0)));
  known.on_frame(2, 7.0, clock_.at(milliseconds(1000)));
  known.on_frame(3, -0.0, clock_.at(milliseconds(2000)));
  EXPECT_EQ(take(), "PROGRESS: 0.00/5.00 1\nPROGRESS: 5.00/5.00 2\nPROGRESS: 0.00/5.00 3\n");
  ProgressReporter unknown(std::nullopt, console_, clock_);
  unknown.on_frame(1, -2.0, clock_.at(milliseconds(0)));
  unknown.on_frame(2, 7000.0, clock_.at(milliseconds(1000)));
  EXPECT_EQ(take(), "PROGRESS: 0.00/NaN 1\nPROGRESS: 7000.00/NaN 2\n");
}

TEST_F(ProgressTest, FinishWithTotalShowsTheTotalUnlessAlreadyWithinHalfAHundredth) {
  struct Case {
    double total;
    double last_frame;  // reported from the loop one second after begin
    std::string final_line;
  };
  const Case cases[] = {
      {12.5, 4.0, "PROGRESS: 12.50/12.50 9\n"},
      {1.0, 0.99609375, ""},  // differs by 0.0039: left out, although the count grew
      {1.0, 0.9921875, "PROGRESS: 1.00/1.00 9\n"},  // differs by 0.0078
      {1.0, 3.0, ""},                               // shown clamped to the total already
      {0.004, 0.0, ""},
  };
  for (const auto& c : cases) {
    ProgressReporter p(c.total, console_, clock_);
    p.begin();
    p.on_frame(1, c.last_frame, clock_.at(milliseconds(1000)));
    take();
    p.finish(9);
    EXPECT_EQ(take(), c.final_line) << c.total << " " << c.last_frame;
  }
}

TEST_F(ProgressTest, FinishWithoutTotalShowsTheLastFrameTime) {
  {
    ProgressReporter p(std::nullopt, console_, clock_);
    p.begin();
    p.finish(0);  // no frame went through
    EXPECT_EQ(take(), "PROGRESS: 0.00/NaN 0\n");
  }
  {
    ProgressReporter p(std::nullopt, console_, clock_);
    p.begin();
    p.on_frame(1, 5.0, clock_.at(milliseconds(2000)));
    p.on_frame(2, 5.004, clock_.at(milliseconds(2500)));
    take();
    p.finish(2);
    EXPECT_EQ(take(), "");
    p.on_frame(3, 7.25, clock_.at(milliseconds(2700)));
    p.finish(3);
    EXPECT_EQ(take(), "PROGRESS: 7.25/NaN 3\n");
  }
  {
    ProgressReporter p(std::nullopt, console_, clock_);
    p.begin();
    p.on_frame(1, -4.0, clock_.at(milliseconds(10)));
    take();
    p.finish(1);
    EXPECT_EQ(take(), "PROGRESS: 0.00/NaN 1\n");  // compared unclamped, shown clamped
  }
}

// A piece's progress counts from its first written frame over its own length, and its closing
// line always carries the final frame count, even where a run's would be left out.
TEST_F(ProgressTest, PieceCountsFromItsFirstFrameAndAlwaysCloses) {
  struct Case {
    std::optional<double> length;
    std::vector<double> frames;  // times on the input's clock, one second apart
    std::string lines;           // after begin
  };
  const Case cases[] = {
      {5.0,
       {5.04, 7.56, 9.96},
       "PROGRESS: 0.00/5.00 1\nPROGRESS: 2.52/5.00 2\n"
       "PROGRESS: 4.92/5.00 3\nPROGRESS: 5.00/5.00 3\n"},
      // Already at the length, or a length below a hundredth: closed all the same.
      {1.0, {20.0, 22.0}, "PROGRESS: 0.00/1.00 1\nPROGRESS: 1.00/1.00 2\nPROGRESS: 1.00/1.00 2\n"},
      {0.004, {3.0}, "PROGRESS: 0.00/0.00 1\nPROGRESS: 0.00/0.00 1\n"},
      {std::nullopt,
       {3.0, 4.5},
       "PROGRESS: 0.00/NaN 1\nPROGRESS: 1.50/NaN 2\nPROGRESS: 1.50/NaN 2\n"},
  };
  for (const auto& c : cases) {
    ProgressReporter p(c.length, console_, clock_);
    p.count_from_first_frame();
    clock_.set(milliseconds(0));
    p.begin();
    EXPECT_EQ(take(), "PROGRESS: 0.00/" + (c.length ? format_seconds(*c.length) : "NaN") + " 0\n");
    for (size_t i = 0; i < c.frames.size(); ++i) {
      p.on_frame(i + 1, c.frames[i], clock_.at(milliseconds(1000 * (i + 1))));
    }
    p.finish(c.frames.size());
    EXPECT_EQ(take(), c.lines) << c.frames.front();
  }
  // A person's view counts the same way.
  ProgressReporter human(4.0, console_, clock_, ProgressView::HumanLog);
  human.count_from_first_frame();
  clock_.set(milliseconds(0));
  human.begin();
  human.on_frame(1, 10.0, clock_.at(milliseconds(1000)));
  human.on_frame(2, 11.0, clock_.at(milliseconds(10000)));
  EXPECT_EQ(take(), "Progress: 25%, 2 frames, 0.2 fps, 0:10 elapsed, about 0:30 left\n");
}

TEST(HumanProgressText, ShowsWhatIsKnown) {
  const std::pair<HumanProgress, const char*> cases[] = {
      {{30.0, 0.0, 0, 0.0}, "Progress: 0%, 0 frames, 0:00 elapsed"},
      {{30.0, 12.6, 378, 15.0},
       "Progress: 42%, 378 frames, 25.2 fps, 0:15 elapsed, about 0:20 left"},
      {{30.0, 31.0, 900, 3725.5},
       "Progress: 100%, 900 frames, 0.2 fps, 1:02:05 elapsed, about "
       "0:00 left"},
      // Without a total there is no percentage and no time left.
      {{std::nullopt, 12.6, 1, 2.0}, "Progress: 1 frame, 0.5 fps, 0:02 elapsed"},
      {{30.0, -1.0, 3, 1.0}, "Progress: 0%, 3 frames, 3.0 fps, 0:01 elapsed"},
  };
  for (const auto& [progress, text] : cases) EXPECT_EQ(human_progress_text(progress), text);
}

// The closing line: the count grouped in thousands, the time taken and the speed (when any time
// has passed).
TEST(HumanSummaryText, CountTimeAndSpeed) {
  const std::tuple<uint64_t, double, const char*> cases[] = {
      {1234, 62.4, "Done: 1,234 frames in 1:02, 19.8 fps"},
      {1, 0.0, "Done: 1 frame in 0:00"},
      {999, 10.0, "Done: 999 frames in 0:10, 99.9 fps"},
      {1000, 3725.0, "Done: 1,000 frames in 1:02:05, 0.3 fps"},
      {12345678, 1e5, "Done: 12,345,678 frames in 27:46:40, 123.5 fps"},
  };
  for (const auto& [frames, elapsed, text] : cases) {
    EXPECT_EQ(human_summary_text(frames, elapsed), text);
  }
}

// A terminal's line is redrawn in place at most four times a second and ended by the last
// update, which sums the run up; a log gets a plain line every 10 seconds and the summary at the
// end.
TEST_F(ProgressTest, HumanViews) {
  {
    ProgressReporter p(10.0, console_, clock_, ProgressView::HumanTerminal);
    p.begin();
    EXPECT_EQ(take(), "\rProgress: 0%, 0 frames, 0:00 elapsed\x1b[K");
    p.on_frame(1, 0.0, clock_.at(milliseconds(100)));
    EXPECT_EQ(take(), "");
    p.on_frame(2, 5.0, clock_.at(milliseconds(1000)));
    EXPECT_EQ(take(), "\rProgress: 50%, 2 frames, 2.0 fps, 0:01 elapsed, about 0:01 left\x1b[K");
    clock_.set(milliseconds(2000));
    p.finish(3);
    EXPECT_EQ(take(), "\rDone: 3 frames in 0:02, 1.5 fps\x1b[K\n");
  }
  {
    // A run that fails leaves no line open behind it.
    ProgressReporter p(10.0, console_, clock_, ProgressView::HumanTerminal);
    p.begin();
    take();
  }
  EXPECT_EQ(take(), "\n");
  {
    ProgressReporter p(std::nullopt, console_, clock_, ProgressView::HumanLog);
    clock_.set(milliseconds(0));
    p.begin();
    p.on_frame(1, 1.0, clock_.at(milliseconds(9999)));
    EXPECT_EQ(take(), "");
    p.on_frame(2, 2.0, clock_.at(milliseconds(10000)));
    EXPECT_EQ(take(), "Progress: 2 frames, 0.2 fps, 0:10 elapsed\n");
    p.on_frame(3, 3.0, clock_.at(milliseconds(12000)));
    clock_.set(milliseconds(14000));
    p.finish(3);
    EXPECT_EQ(take(), "Done: 3 frames in 0:14, 0.2 fps\n");
  }
  EXPECT_EQ(take(), "");
}

}  // namespace
}  // namespace alphacut
