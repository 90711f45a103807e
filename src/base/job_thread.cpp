/*
 * One long-lived thread sleeps until start() sets busy_, runs the job and clears the flag, which
 * releases wait() and the destructor. They all share one condition variable, so each sleeper
 * rechecks its own predicate.
 */
#include "base/job_thread.h"

#include <utility>

#include "base/thread_setup.h"

namespace alphacut {

JobThread::JobThread(std::string name, ThreadPriority priority)
    : thread_([this, name = std::move(name), priority] { work(name, priority); }) {}

JobThread::~JobThread() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    // Set only once idle: work() tests stopping_ before busy_, so a job still pending would be
    // dropped.
    stopping_ = true;
  }
  changed_.notify_all();
}

void JobThread::start(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    busy_ = true;
  }
  changed_.notify_all();
}

void JobThread::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void JobThread::work(const std::string& name, ThreadPriority priority) {
  name_this_thread(name.c_str());
  if (priority == ThreadPriority::Background) lower_this_thread_priority();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || busy_; });
    if (stopping_) return;
    std::function<void()> job = std::move(job_);
    // The job runs unlocked, so it never holds up a caller that needs the mutex.
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the caller hears it finished
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace alphacut
