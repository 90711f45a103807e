#include "base/job_thread.h"

#include <pthread.h>

#include <utility>

namespace alphacut {

JobThread::JobThread(std::string name) : thread_([this, name = std::move(name)] { work(name); }) {}

JobThread::~JobThread() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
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

void JobThread::work(const std::string& name) {
  // Thread names are for the system's tools only; a name that does not fit is left out.
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || busy_; });
    if (stopping_) return;
    std::function<void()> job = std::move(job_);
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the caller hears it finished
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace alphacut
