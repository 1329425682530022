// The POSIX helpers: an owned descriptor closes once, errno texts, writes that go on until done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os.hpp"

namespace kiv::os {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhenDroppedResetOrMovedOnto) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    Fd r(fds[0]);
    Fd w(fds[1]);
    Fd moved(std::move(r));
    EXPECT_FALSE(r);
    EXPECT_EQ(moved.get(), fds[0]);
    moved = std::move(w);  // the read end goes
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_TRUE(is_open(fds[1]));
  }
  EXPECT_FALSE(is_open(fds[1]));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd kept(fds[0]);
  EXPECT_EQ(kept.release(), fds[0]);
  EXPECT_FALSE(kept);
  Fd other(fds[1]);
  other.reset(fds[0]);
  EXPECT_FALSE(is_open(fds[1]));
  EXPECT_TRUE(is_open(fds[0]));
  other.reset();
  EXPECT_FALSE(is_open(fds[0]));
}

TEST(Errno, TextAndWriteAll) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd r(fds[0]), w(fds[1]);
  std::string data(40000, 'x');  // within the pipe's buffer, in one or more writes
  EXPECT_EQ(write_all(w.get(), data), 0);
  std::string got(data.size(), '\0');
  std::size_t n = 0;
  while (n < got.size()) {
    ssize_t k = ::read(r.get(), got.data() + n, got.size() - n);
    ASSERT_GT(k, 0);
    n += static_cast<std::size_t>(k);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(write_all(w.get(), ""), 0);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
}

}  // namespace
}  // namespace kiv::os
