// The file descriptor owner: every descriptor it takes is closed exactly once.
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace alphacut {
namespace {

// Opens /dev/null and asks the kernel with F_GETFD whether the descriptor is still open, since the
// owner's own state cannot prove a close; a check has to come before another open, which could
// reuse a freed number.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int open_null() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhenDestroyed) {
  const int fd = open_null();
  { const UniqueFd owner(fd); }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, EmptyAndFailedOpensOwnNothing) {
  EXPECT_FALSE(UniqueFd());
  EXPECT_FALSE(UniqueFd(-1));
  EXPECT_EQ(UniqueFd().get(), -1);
}

TEST(UniqueFd, MoveHandsOverWithoutClosing) {
  const int fd = open_null();
  UniqueFd first(fd);
  UniqueFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(is_open(fd));

  UniqueFd third;
  third = std::move(second);
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, ResetAndAssignmentCloseTheOldDescriptor) {
  const int a = open_null();
  // Both descriptors are open before the first close. Opened after it, b could receive the number
  // freed from a, and is_open(a) would then report true.
  const int b = open_null();
  UniqueFd owner(a);
  owner.reset(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_TRUE(is_open(b));

  owner = UniqueFd();
  EXPECT_FALSE(is_open(b));
  EXPECT_FALSE(owner);
}

}  // namespace
}  // namespace alphacut
