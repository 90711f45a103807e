/*
 * Checks a guard that ties an object to one thread, either the first to call check() or the one
 * that bound it explicitly, and ends the process when another thread calls. Failing calls sit
 * inside death tests, which run them in a child process.
 */
#include "base/sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace alphacut {
namespace {

// The death tests start threads in the child: the threadsafe style runs it from a fresh start.
class ThreadBindingDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Matched against the child's error output; it begins with the name given to check(), so the tests
// must pass that same text.
constexpr const char* kFired = "the stage: called on a thread other than the one it belongs to";

void check_on_new_thread(ThreadBinding& binding) {
  std::thread([&] { binding.check("the stage"); }).join();
}

TEST(ThreadBinding, PassesEveryCallFromOneThread) {
  ThreadBinding first_caller;
  ThreadBinding creator;
  creator.bind_to_this_thread();
  for (int i = 0; i < 3; ++i) {
    first_caller.check("the stage");
    creator.check("the stage");
  }
}

TEST_F(ThreadBindingDeathTest, BelongsToTheFirstCallerWhicheverThreadThatIs) {
  // Creating the binding here does not claim it: the new thread checks first and becomes the
  // owner, so this thread is then refused.
  ThreadBinding binding;
  std::thread([&] {
    binding.check("the stage");
    binding.check("the stage");
  }).join();
  EXPECT_DEATH(binding.check("the stage"), kFired);
}

TEST_F(ThreadBindingDeathTest, FiresOnASecondThread) {
  ThreadBinding first_caller;
  first_caller.check("the stage");
  EXPECT_DEATH(check_on_new_thread(first_caller), kFired);

  ThreadBinding creator;
  creator.bind_to_this_thread();
  EXPECT_DEATH(check_on_new_thread(creator), kFired);
}

TEST(ThreadBinding, UnbindHandsItToTheNextCaller) {
  ThreadBinding binding;
  binding.check("the stage");
  binding.unbind();
  std::thread([&] {
    binding.check("the stage");
    binding.check("the stage");
  }).join();
  // The owner has ended by now, so the release comes from a thread that did not hold the binding.
  binding.unbind();
  binding.check("the stage");
}

}  // namespace
}  // namespace alphacut
