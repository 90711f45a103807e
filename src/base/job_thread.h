// A thread of its own that runs one job at a time: the caller starts a job, does its own work, then
// waits for the job before it reads what the job wrote or starts the next one.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace alphacut {

enum class ThreadPriority {
  Normal,
  Background,  // see lower_this_thread_priority()
};

class JobThread {
 public:
  // `name` (at most 15 characters) is the thread's name in the system's thread lists.
  JobThread(std::string name, ThreadPriority priority);
  // Waits for a running job, then stops the thread.
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Runs `job` on the thread. The previous job must have been waited for.
  void start(std::function<void()> job);
  // Returns once the started job has finished; at once when none is running. Everything the job
  // wrote is visible to the caller afterwards.
  void wait();

 private:
  void work(const std::string& name, ThreadPriority priority);

  std::mutex mutex_;
  std::condition_variable changed_;  // a job started or finished, or the thread should stop
  std::function<void()> job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::jthread thread_;  // last: started after the state it uses, joined before it goes
};

}  // namespace alphacut
