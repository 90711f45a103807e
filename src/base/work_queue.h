// An ordered work queue: jobs handed to threads of its own, their results handed back in the
// order the jobs were pushed, whatever order the threads finish them in. The one tool for work
// the program moves off the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/thread_setup.h"

namespace alphacut {

template <typename Result>
class OrderedWorkQueue {
 public:
  // A job gets the index of the thread that runs it (0 to threads - 1), so that per-thread state
  // (a codec each) needs no lock.
  using Job = std::move_only_function<Result(size_t thread)>;

  // Starts `threads` threads (at least one), set up with `name` (at most 15 characters) and
  // `priority`.
  OrderedWorkQueue(std::string name, size_t threads, ThreadPriority priority) {
    const size_t count = threads > 0 ? threads : 1;
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, name, priority, i] {
        set_up_this_thread(name.c_str(), priority);
        work(i);
      });
    }
  }
  // Waits for the jobs that are running; jobs not yet started are dropped unrun.
  ~OrderedWorkQueue() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    threads_.clear();  // joins
  }
  OrderedWorkQueue(const OrderedWorkQueue&) = delete;
  OrderedWorkQueue& operator=(const OrderedWorkQueue&) = delete;

  size_t threads() const { return threads_.size(); }

  // Queues `job`; never waits.
  void push(Job job) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      waiting_.push_back({next_push_++, std::move(job)});
    }
    work_.notify_one();
  }

  // Jobs pushed whose results have not been taken yet.
  size_t outstanding() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return next_push_ - next_take_;
  }

  // The result of the oldest job not taken yet: with `wait`, once it is done; without, only if it
  // is done already. Empty when nothing is outstanding, or (without `wait`) the oldest still runs.
  // Everything the job wrote is visible to the caller afterwards, and the job itself (with what it
  // captured) is gone.
  std::optional<Result> take(bool wait) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (next_take_ == next_push_) return std::nullopt;
    while (wait && !finished_.contains(next_take_)) lock.wait(done_);
    auto done = finished_.extract(next_take_);
    if (done.empty()) return std::nullopt;
    ++next_take_;
    return std::move(done.mapped());
  }

 private:
  struct Waiting {
    uint64_t sequence;
    Job job;
  };

  void work(size_t thread) EXCLUDES(mutex_) {
    for (;;) {
      Waiting next;
      {
        MutexLock lock(mutex_);
        while (!stopping_ && waiting_.empty()) lock.wait(work_);
        if (stopping_) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      Result result = next.job(thread);
      next.job = nullptr;  // what the job holds goes before the caller hears it finished
      {
        MutexLock lock(mutex_);
        finished_.emplace(next.sequence, std::move(result));
      }
      done_.notify_all();
    }
  }

  Mutex mutex_;
  std::condition_variable work_;  // a job was pushed, or the threads should stop
  std::condition_variable done_;  // a job finished
  std::deque<Waiting> waiting_ GUARDED_BY(mutex_);
  std::map<uint64_t, Result> finished_ GUARDED_BY(mutex_);
  uint64_t next_push_ GUARDED_BY(mutex_) = 0;
  uint64_t next_take_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::jthread> threads_;  // last: started after the state above, joined before it
};

}  // namespace alphacut
