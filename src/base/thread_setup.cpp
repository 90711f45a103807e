#include "base/thread_setup.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace alphacut {

void name_this_thread(const char* name) {
  (void)pthread_setname_np(pthread_self(), name);
}

void lower_this_thread_priority() {
  // On Linux the nice value belongs to the thread named by its id, not to the whole process.
  constexpr int kLowest = 19;
  const auto thread = static_cast<id_t>(gettid());
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, thread);
  if (now == -1 && errno != 0) return;
  (void)setpriority(PRIO_PROCESS, thread, std::min(now + kBackgroundNiceIncrement, kLowest));
}

}  // namespace alphacut
