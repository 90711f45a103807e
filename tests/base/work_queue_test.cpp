#include "base/work_queue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace alphacut {
namespace {

using std::chrono::milliseconds;

TEST(OrderedWorkQueue, HandsBackWhatEachJobWroteOnItsOwnThread) {
  OrderedWorkQueue<int> queue("test-jobs", 1, ThreadPriority::Normal);
  std::thread::id job_thread;
  for (int i = 0; i < 100; ++i) {
    int value = 0;
    queue.push([&, i](size_t) {
      value = i * 2;  // a plain write: taking the result must make it visible
      job_thread = std::this_thread::get_id();
      return i;
    });
    EXPECT_EQ(queue.take(true), i);
    EXPECT_EQ(value, i * 2);
    EXPECT_NE(job_thread, std::this_thread::get_id());
  }
  EXPECT_EQ(queue.take(true), std::nullopt);  // nothing outstanding: at once
}

// Later jobs finish first on other threads; results still come back in push order, and a
// failure among them is seen exactly where a plain loop would meet it.
TEST(OrderedWorkQueue, ResultsComeBackInPushOrderWhenJobsFinishOutOfOrder) {
  OrderedWorkQueue<int> queue("test-jobs", 4, ThreadPriority::Normal);
  std::atomic<int> finished{0};
  std::vector<int> finish_order(8, -1);
  for (int i = 0; i < 8; ++i) {
    queue.push([&, i](size_t) {
      // The first job finishes only after another one has (bounded, should that one never come).
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (i == 0 && finished.load() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      finish_order[static_cast<size_t>(finished.fetch_add(1))] = i;
      return i == 5 ? -1 : i;
    });
  }
  std::vector<int> taken;
  bool failed = false;
  while (auto result = queue.take(true)) {  // every result, so every job is done afterwards
    failed = failed || *result < 0;         // the first failure in push order ends the plain loop
    if (!failed) taken.push_back(*result);
  }
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(finish_order[0], 0);  // the slow first job really finished after others
}

TEST(OrderedWorkQueue, TakeWithoutWaitingGivesOnlyAFinishedOldestJob) {
  OrderedWorkQueue<int> queue("test-jobs", 2, ThreadPriority::Normal);
  std::atomic<bool> release{false};
  queue.push([&](size_t) {
    while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
    return 1;
  });
  queue.push([](size_t) { return 2; });
  EXPECT_EQ(queue.outstanding(), 2u);
  EXPECT_EQ(queue.take(false), std::nullopt);  // the oldest still runs
  release.store(true);
  EXPECT_EQ(queue.take(true), 1);
  EXPECT_EQ(queue.take(true), 2);
  EXPECT_EQ(queue.outstanding(), 0u);
}

TEST(OrderedWorkQueue, EachThreadHasItsOwnIndex) {
  constexpr size_t kThreads = 3;
  OrderedWorkQueue<size_t> queue("test-jobs", kThreads, ThreadPriority::Normal);
  EXPECT_EQ(queue.threads(), kThreads);
  std::vector<std::thread::id> owner(kThreads);
  std::atomic<bool> clash{false};
  for (int i = 0; i < 60; ++i) {
    queue.push([&](size_t thread) {
      const auto me = std::this_thread::get_id();
      // Each index belongs to one thread for good; a second thread under it would clash.
      if (owner[thread] == std::thread::id()) owner[thread] = me;
      if (owner[thread] != me) clash.store(true);
      return thread;
    });
  }
  while (auto thread = queue.take(true)) EXPECT_LT(*thread, kThreads);
  EXPECT_FALSE(clash.load());
}

TEST(OrderedWorkQueue, JobIsGoneBeforeItsResultIsTaken) {
  OrderedWorkQueue<int> queue("test-jobs", 1, ThreadPriority::Normal);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  queue.push([held = std::move(held)](size_t) { return *held; });
  EXPECT_EQ(queue.take(true), 7);
  EXPECT_TRUE(watch.expired());
}

TEST(OrderedWorkQueue, DestructionWaitsForTheRunningJobAndDropsTheRest) {
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  {
    OrderedWorkQueue<int> queue("test-jobs", 1, ThreadPriority::Normal);
    queue.push([&](size_t) {
      started.store(true);
      std::this_thread::sleep_for(milliseconds(30));
      return ran.fetch_add(1);
    });
    for (int i = 0; i < 20; ++i) queue.push([&](size_t) { return ran.fetch_add(1); });
    while (!started.load()) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 1);  // the running job finished; none queued behind it started
}

// A background thread is named and runs at a lower priority than the main thread, as does a
// background thread it starts (not lower still); the caller's priority stays.
TEST(OrderedWorkQueue, BackgroundThreadIsNamedAndYieldsPriority) {
  const auto nice_of = [](pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  const int main_nice = nice_of(getpid());
  const int caller_nice = nice_of(gettid());
  OrderedWorkQueue<int> queue("test-background", 1, ThreadPriority::Background);
  int nested_nice = 0;
  std::string name;
  queue.push([&](size_t) {
    std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    std::getline(comm, name);
    OrderedWorkQueue<int> nested("test-nested", 1, ThreadPriority::Background);
    nested.push([&](size_t) { return nice_of(gettid()); });
    nested_nice = nested.take(true).value_or(0);
    return nice_of(gettid());
  });
  const int job_nice = queue.take(true).value_or(0);
  const int expected = std::min(main_nice + kBackgroundNiceIncrement, 19);
  EXPECT_EQ(job_nice, expected);
  EXPECT_EQ(nested_nice, expected);
  EXPECT_EQ(nice_of(gettid()), caller_nice);
  EXPECT_EQ(name, "test-background");
}

// A library object opened on a thread set up for the background starts its own threads there:
// they take that thread's name and priority, not the caller's.
TEST(RunOnThreadSetUp, ThreadsStartedInsideTakeItsNameAndPriority) {
  const auto nice_of = [](pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
  const auto name_of = [](pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  };
  const int caller_nice = nice_of(gettid());
  pid_t opener = 0;
  int started_nice = 0;
  std::string started_name;
  run_on_thread_set_up("test-opener", ThreadPriority::Background, [&] {
    opener = gettid();
    std::thread started([&] {
      started_nice = nice_of(gettid());
      started_name = name_of(gettid());
    });
    started.join();
  });
  EXPECT_NE(opener, gettid());
  EXPECT_EQ(started_nice, std::min(nice_of(getpid()) + kBackgroundNiceIncrement, 19));
  EXPECT_EQ(started_name, "test-opener");
  EXPECT_EQ(nice_of(gettid()), caller_nice);
}

}  // namespace
}  // namespace alphacut
