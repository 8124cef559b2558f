// A descriptor has one owner at a time and is closed exactly once: by the
// owner going, by being replaced, or by an explicit close; a descriptor
// handed on with Release is left open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fd.h"

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int OpenNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(Fd, ClosesOnceWhateverWayItsOwnerGoes) {
  // Gone with its owner.
  int raw = OpenNull();
  { base::Fd fd(raw); }
  EXPECT_FALSE(IsOpen(raw));

  // Moved: the new owner holds it, the old one closes nothing.
  raw = OpenNull();
  {
    base::Fd from(raw);
    base::Fd to(std::move(from));
    EXPECT_FALSE(from.ok());
    from.Reset();
    EXPECT_TRUE(IsOpen(raw)) << "the moved-from owner closed the descriptor";
  }
  EXPECT_FALSE(IsOpen(raw));

  // Assigned over: the descriptor it held is closed, the new one kept.
  const int first = OpenNull();
  const int second = OpenNull();
  {
    base::Fd fd(first);
    base::Fd other(second);
    fd = std::move(other);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
    base::Fd& self = fd;
    fd = std::move(self);
    EXPECT_TRUE(IsOpen(second)) << "moving into itself closed the descriptor";
  }
  EXPECT_FALSE(IsOpen(second));

  // Closed now: close()'s answer is told, and the owner goes empty.
  raw = OpenNull();
  {
    base::Fd fd(raw);
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(fd.ok());
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_EQ(fd.Close(), 0) << "an empty owner has nothing to close";
  }

  // Released: the new owner closes it.
  raw = OpenNull();
  {
    base::Fd fd(raw);
    EXPECT_EQ(fd.Release(), raw);
  }
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

}  // namespace
