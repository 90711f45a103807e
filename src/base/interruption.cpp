#include "base/interruption.h"

#include <atomic>
#include <csignal>

namespace alphacut {
namespace {

std::atomic<int> noted_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

// Async-signal-safe: an atomic store, or the default action restored and the signal raised again.
void on_signal(int signal) {
  if (noted_signal.exchange(signal) != 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
}

}  // namespace

void install_interruption_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Calls under way go on: the loops notice the note between steps, and no library has to cope
  // with a call failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int interruption_signal() {
  return noted_signal.load();
}

Status check_not_interrupted() {
  if (noted_signal.load() != 0) return fail("interrupted");
  return {};
}

void note_interruption_for_testing(int signal) {
  noted_signal.store(signal);
}

}  // namespace alphacut
