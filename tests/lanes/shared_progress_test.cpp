// The lanes' one progress report: frames from every lane counted once, the shown time the share of
// frames written, and the closing line a run's.
#include "lanes/shared_progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace alphacut {
namespace {

// A clock a second further on at every reading, so that every frame may show a line.
class SecondsClock final : public Clock {
 public:
  ClockReading now() override {
    now_ += std::chrono::seconds(1);
    return now_;
  }

 private:
  ClockReading now_{};
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(SharedProgress, CountsTheFramesOfEveryLaneAsOneRun) {
  std::ostringstream console;
  SecondsClock clock;
  SharedProgress progress(4, 2.0, console, clock, ProgressView::Protocol);
  progress.begin();
  const auto later = [] { return ClockReading{} + std::chrono::hours(1); };
  // Two lanes, each with its own count and times, which the report does not use.
  progress.on_frame(1, 7.0, later());
  progress.on_frame(1, 0.0, later() + std::chrono::seconds(1));
  progress.on_frame(2, 7.5, later() + std::chrono::seconds(2));
  progress.on_frame(2, 0.5, later() + std::chrono::seconds(3));
  progress.finish();
  EXPECT_EQ(lines_of(console.str()),
            (std::vector<std::string>{"PROGRESS: 0.00/2.00 0", "PROGRESS: 0.50/2.00 1",
                                      "PROGRESS: 1.00/2.00 2", "PROGRESS: 1.50/2.00 3",
                                      "PROGRESS: 2.00/2.00 4"}));
}

TEST(SharedProgress, LanesOnThreadsOfTheirOwnAreEachCountedOnce) {
  std::ostringstream console;
  SecondsClock clock;
  constexpr int kLanes = 4;
  constexpr int kFrames = 250;
  SharedProgress progress(kLanes * kFrames, 10.0, console, clock, ProgressView::Protocol);
  progress.begin();
  {
    std::vector<std::jthread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&progress] {
        for (int frame = 1; frame <= kFrames; ++frame) {
          progress.on_frame(frame, 0.0, std::chrono::steady_clock::now());
        }
      });
    }
  }
  EXPECT_EQ(progress.frames(), uint64_t{kLanes * kFrames});
  progress.finish();
  const std::vector<std::string> lines = lines_of(console.str());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "PROGRESS: 10.00/10.00 1000");
}

}  // namespace
}  // namespace alphacut
