// A mutex the thread-safety analysis knows (base/thread_annotations.h): libstdc++'s std::mutex
// carries no annotations, so members it guards could not be checked.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace alphacut {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go until `condition` is notified (or wakes spuriously), then takes it again;
  // to the analysis the mutex stays held, so a caller loops on its condition around this.
  void wait(std::condition_variable& condition) { condition.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace alphacut
