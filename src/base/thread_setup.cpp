#include "base/thread_setup.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace alphacut {

void name_this_thread(const char* name) {
  (void)pthread_setname_np(pthread_self(), name);
}

namespace {

// A thread's nice value (on Linux it belongs to the thread named by its id); nullopt when it
// cannot be read.
std::optional<int> nice_value(id_t thread) {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, thread);
  if (value == -1 && errno != 0) return std::nullopt;
  return value;
}

}  // namespace

void lower_this_thread_priority() {
  constexpr int kLowest = 19;
  // Relative to the main thread's value, not to this thread's: a thread inherits its creator's
  // value, and one started by a background thread must not end up lower still.
  const std::optional<int> main = nice_value(static_cast<id_t>(getpid()));
  const auto thread = static_cast<id_t>(gettid());
  const std::optional<int> now = nice_value(thread);
  if (!main || !now) return;
  const int target = std::min(*main + kBackgroundNiceIncrement, kLowest);
  // Raising a thread's priority again needs a privilege; a thread already this low stays.
  if (target > *now) (void)setpriority(PRIO_PROCESS, thread, target);
}

void set_up_this_thread(const char* name, ThreadPriority priority) {
  name_this_thread(name);
  if (priority == ThreadPriority::Background) lower_this_thread_priority();
}

}  // namespace alphacut
