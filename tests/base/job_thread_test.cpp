/*
 * Checks a thread that runs the jobs its owner hands it, one start paired with one wait, and that
 * finishes a running job before it is destroyed. The jobs write to locals of the test by
 * reference, so each test waits, or lets the JobThread go out of scope, before it reads them. The
 * priority test asks the system for the real nice values instead of relying on what the class
 * reports.
 */
#include "base/job_thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_setup.h"

namespace alphacut {
namespace {

TEST(JobThread, RunsEachJobOnItsOwnThreadAndHandsBackWhatItWrote) {
  JobThread thread("test-jobs", ThreadPriority::Normal);
  std::vector<int> results;
  std::thread::id job_thread;
  for (int i = 0; i < 100; ++i) {
    int value = 0;
    // The job refers to a value that lives for one iteration, so the wait below must come before
    // the loop body ends.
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
  JobThread thread("test-jobs", ThreadPriority::Normal);
  std::atomic<bool> caller_done{false};
  bool job_saw_caller = false;
  thread.start([&] {
    // The limit turns a start() that runs the job inline into a failed expectation after ten
    // seconds instead of a hang.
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
    // Declared inside the block so that its destructor runs before the flag is checked; the flag
    // lies outside and outlives the job.
    JobThread thread("test-jobs", ThreadPriority::Normal);
    thread.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished.store(true);
    });
  }
  EXPECT_TRUE(finished.load());
}

// A background thread is named and runs at a lower priority than the main thread, as does a
// background thread it starts (not lower still); the caller's priority stays.
TEST(JobThread, BackgroundThreadIsNamedAndYieldsPriority) {
  const auto nice_of = [](pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  // On Linux nice values belong to threads, and the process id is also the main thread's id.
  const int main_nice = nice_of(getpid());
  const int caller_nice = nice_of(gettid());
  JobThread thread("test-background", ThreadPriority::Background);
  int job_nice = 0;
  int nested_nice = 0;
  std::string name;
  thread.start([&] {
    job_nice = nice_of(gettid());
    std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    std::getline(comm, name);
    JobThread nested("test-nested", ThreadPriority::Background);
    nested.start([&] { nested_nice = nice_of(gettid()); });
    nested.wait();
  });
  thread.wait();
  // 19 is the weakest nice value, so a main thread already there expects 19. The nested thread
  // expects the same number, which shows that the increment is not added twice.
  const int expected = std::min(main_nice + kBackgroundNiceIncrement, 19);
  EXPECT_EQ(job_nice, expected);
  EXPECT_EQ(nested_nice, expected);
  EXPECT_EQ(nice_of(gettid()), caller_nice);
  // Linux keeps at most 15 characters of a thread name, and this one has exactly 15.
  EXPECT_EQ(name, "test-background");
}

}  // namespace
}  // namespace alphacut
