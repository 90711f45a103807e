// Checks that calls meant for one thread come from one thread. The checks are on in builds without
// NDEBUG and where ALPHACUT_SEQUENCE_CHECKS is defined (the CMake option of that name, which the
// sanitizer lanes turn on); elsewhere SequenceChecker is empty and its calls compile to nothing.
#pragma once

#include <atomic>
#include <thread>
#include <type_traits>

namespace alphacut {

#if !defined(NDEBUG) || defined(ALPHACUT_SEQUENCE_CHECKS)
inline constexpr bool kSequenceChecks = true;
#else
inline constexpr bool kSequenceChecks = false;
#endif

// Remembers the first thread that calls check() (or the one that calls bind_to_this_thread()) and
// aborts, naming `what`, when another thread calls check() later. Checks in every build: code
// holds a SequenceChecker, which is this only where the checks are on.
class ThreadBinding {
 public:
  void bind_to_this_thread() { owner_.store(std::this_thread::get_id()); }
  void check(const char* what);
  // The next call to check() binds again: for state handed to another thread once the one that
  // used it is joined.
  void unbind() { owner_.store(std::thread::id()); }

 private:
  std::atomic<std::thread::id> owner_{};
};

class NoThreadBinding {
 public:
  void bind_to_this_thread() {}
  void check(const char*) {}
  void unbind() {}
};

using SequenceChecker = std::conditional_t<kSequenceChecks, ThreadBinding, NoThreadBinding>;

}  // namespace alphacut
