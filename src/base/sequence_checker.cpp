/*
 * Binds an unowned checker to its first caller and aborts the process when a different thread
 * calls.
 */
#include "base/sequence_checker.h"

#include <cstdio>
#include <cstdlib>

namespace alphacut {

void ThreadBinding::check(const char* what) {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner;
  // A default id means no owner yet; a failed exchange loads the stored id into `owner` for the
  // second comparison.
  if (owner_.compare_exchange_strong(owner, self) || owner == self) return;
  std::fprintf(stderr, "%s: called on a thread other than the one it belongs to\n", what);
  std::abort();
}

}  // namespace alphacut
