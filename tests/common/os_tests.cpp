// The POSIX helpers: an owned descriptor closes once, errno texts, writes that go on until done, files replaced
// whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <sys/stat.h>

#include "common/os.hpp"
#include "common/replace_file.hpp"
#include "support/test_support.hpp"

namespace kiv::os {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whether the page holding p is mapped in this process (mincore fails with ENOMEM on an unmapped one).
bool is_mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  return ::mincore(start, page, &resident) == 0;
}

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

TEST(MappedBytes, ZeroFilledPagesOfItsOwnThatGoWithTheirLastOwner) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{4097}, std::size_t{1920} * 1080 * 3 / 2}) {
    SCOPED_TRACE(size);
    const std::uint8_t* first = nullptr;
    const std::uint8_t* last = nullptr;
    {
      MappedBytes b(size);
      ASSERT_NE(b.data(), nullptr);
      ASSERT_EQ(b.size(), size);
      EXPECT_EQ(b.bytes().size(), size);
      EXPECT_EQ(b.data()[0], 0);
      EXPECT_EQ(b.data()[size - 1], 0);
      b.data()[0] = 1;
      b.data()[size - 1] = 2;
      first = b.data();
      last = b.data() + size - 1;
      // Moved, the pages stay where they are and only the new owner holds them.
      MappedBytes moved(std::move(b));
      EXPECT_EQ(b.data(), nullptr);
      EXPECT_EQ(b.size(), 0u);
      EXPECT_EQ(moved.data(), first);
      EXPECT_EQ(moved.data()[size - 1], 2);
      MappedBytes other(64);
      const std::uint8_t* replaced = other.data();
      other = std::move(moved);  // other's own page goes now
      EXPECT_FALSE(is_mapped(replaced));
      EXPECT_EQ(other.data(), first);
      EXPECT_TRUE(is_mapped(first));
      EXPECT_TRUE(is_mapped(last));
    }
    EXPECT_FALSE(is_mapped(first));
    EXPECT_FALSE(is_mapped(last));
  }
  MappedBytes empty(0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.bytes().empty());
}

TEST(ReplaceFile, NewFileOrTheOldOneAndNothingBeside) {
  test::TempDir dir;
  const auto file = dir / "config.json";
  ASSERT_EQ(replace_file(file, "first"), 0);
  EXPECT_EQ(test::read_file(file), "first");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A reader holding the old file keeps reading the old text; a second name of it never sees the new one.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  std::filesystem::create_hard_link(file, dir / "other-name");
  Fd old(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old);
  ASSERT_EQ(replace_file(file, std::string(100000, 'x')), 0);
  EXPECT_EQ(test::read_file(file), std::string(100000, 'x'));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(dir / "other-name"), "first");
  char buf[16] = {};
  EXPECT_EQ(::read(old.get(), buf, sizeof buf), 5);

  // A failed step leaves the old file and no temporary one.
  EXPECT_EQ(replace_file(dir / "missing" / "f", "x"), ENOENT);
  ASSERT_EQ(::mkdir((dir / "a-folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "a-folder" / "inside").c_str(), 0700), 0);
  EXPECT_NE(replace_file(dir / "a-folder", "x"), 0);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // config.json, other-name, a-folder and nothing left over
}

}  // namespace
}  // namespace kiv::os
