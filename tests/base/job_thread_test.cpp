#include "base/job_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace alphacut {
namespace {

TEST(JobThread, RunsEachJobOnItsOwnThreadAndHandsBackWhatItWrote) {
  JobThread thread("test-jobs");
  std::vector<int> results;
  std::thread::id job_thread;
  for (int i = 0; i < 100; ++i) {
    int value = 0;
    thread.start([&, i] {
      value = i * 2;  // plain writes: waiting must make them visible
      job_thread = std::this_thread::get_id();
    });
    thread.wait();
    results.push_back(value);
    EXPECT_NE(job_thread, std::this_thread::get_id());
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(results[i], i * 2);
  thread.wait();  // nothing running: returns at once
}

TEST(JobThread, CallerWorksWhileTheJobRuns) {
  JobThread thread("test-jobs");
  std::atomic<bool> caller_done{false};
  bool job_saw_caller = false;
  thread.start([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!caller_done.load() && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    job_saw_caller = caller_done.load();
  });
  caller_done.store(true);
  thread.wait();
  EXPECT_TRUE(job_saw_caller);
}

TEST(JobThread, DestructionWaitsForTheRunningJob) {
  std::atomic<bool> finished{false};
  {
    JobThread thread("test-jobs");
    thread.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished.store(true);
    });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace alphacut
