// Set-up for the program's own threads: a name, so that the system's tools (top -H, perf, /proc)
// can tell them from the model runtime's, and for the threads that work beside the model run, a
// lower priority.
#pragma once

#include <thread>
#include <utility>

namespace alphacut {

enum class ThreadPriority {
  Normal,
  Background,  // see lower_this_thread_priority()
};

// Names the calling thread and, for ThreadPriority::Background, lowers its priority: the one set-up
// every thread the program starts goes through.
void set_up_this_thread(const char* name, ThreadPriority priority);

// `name` has at most 15 characters; a longer one is not set. Naming is best effort.
void name_this_thread(const char* name);

// Sets the calling thread's priority (nice value) kBackgroundNiceIncrement below the main
// thread's, up to the lowest; a thread already as low or lower is left as it is.
// For the decoding and encoding threads that run beside the model: the model's threads wait for
// each other at every operator, so a codec thread that takes a core from one of them stalls them
// all, while a codec thread that yields loses only its own time. Best effort; the priority of the
// rest of the process is unchanged.
void lower_this_thread_priority();

inline constexpr int kBackgroundNiceIncrement = 10;

// Runs `job` on a new thread set up with `name` and `priority` and waits for it. For opening a
// library object that starts threads of its own (a codec's frame threads): they take their
// creator's name and priority.
template <typename Job>
void run_on_thread_set_up(const char* name, ThreadPriority priority, Job&& job) {
  std::jthread([&] {
    set_up_this_thread(name, priority);
    std::forward<Job>(job)();
  });
}

}  // namespace alphacut
