// The frame ring without a web view: its seals, its slots, the checks of acks and ring shapes, and the rule
// for the extensions' folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "shell/frame_ring.hpp"
#include "shell/frame_ring_layout.hpp"
#include "shell/web_extensions.hpp"
#include "support/test_support.hpp"

namespace kiv::shell {
namespace {

namespace fr = frame_ring;

TEST(FrameRing, OthersCanMapItOnlyReadOnlyAndNeverResizeIt) {
  auto ring = FrameRing::create(3, 1 << 20);
  ASSERT_TRUE(ring) << ring.error().text();
  auto& r = **ring;
  std::vector<std::uint8_t> bytes(1000);
  // The pattern repeats only every 256 bytes (byte 85 is 255, byte 86 wraps to 2), so data shifted
  // by a few bytes fails the comparison below.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 3);
  auto slot = r.acquire();
  ASSERT_TRUE(slot);
  r.write(*slot, bytes);
  // What the web process gets: the same file through a new descriptor.
  int fd = ::open(("/proc/self/fd/" + std::to_string(r.fd())).c_str(), O_RDWR);
  // Opened O_RDWR on purpose: with a read-only descriptor the calls below would fail for its
  // access mode and prove nothing about the seals.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::mmap(nullptr, 3 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_NE(::write(fd, "x", 1), 1);
  // Shrinking matters as much as growing: a reader touching mapped pages beyond the new end of the
  // file would get SIGBUS.
  EXPECT_NE(::ftruncate(fd, 1), 0);
  EXPECT_NE(::ftruncate(fd, 8 << 20), 0);
  EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
  void* ro = ::mmap(nullptr, 3 << 20, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(ro, MAP_FAILED);
  // Slot n starts at n * 1 MiB, so slot 2 would be read at byte 2097152.
  EXPECT_EQ(std::memcmp(static_cast<std::uint8_t*>(ro) + std::size_t(*slot) * (1 << 20), bytes.data(), bytes.size()),
            0);
  ::munmap(ro, 3 << 20);
  ::close(fd);
}

TEST(FrameRing, SlotsAreHandedOutOnceAndComeBackOnce) {
  auto ring = FrameRing::create(3, 4096);
  ASSERT_TRUE(ring);
  auto& r = **ring;
  auto a = r.acquire(), b = r.acquire(), c = r.acquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(r.acquire());
  EXPECT_EQ(r.in_use(), 3u);
  EXPECT_TRUE(r.release(*b));
  EXPECT_FALSE(r.release(*b));  // a repeated ack
  EXPECT_FALSE(r.release(7));   // no such slot
  // Only b is free here, so getting b back shows that the repeated release and the unknown slot 7
  // left the free slots alone.
  EXPECT_EQ(r.acquire(), b);
  auto other = FrameRing::create(3, 4096);
  ASSERT_TRUE(other);
  // An ack carries generation and slot, so differing generations keep an ack meant for one ring
  // from freeing the same slot number in another.
  EXPECT_NE((*other)->generation(), r.generation());
}

// Each call has one bad argument beside a good one, so a refusal points at that argument.
TEST(FrameRing, RefusesShapesItNeverMakes) {
  EXPECT_FALSE(FrameRing::create(0, 4096));
  EXPECT_FALSE(FrameRing::create(3, 0));
  EXPECT_FALSE(FrameRing::create(17, 4096));
  EXPECT_FALSE(FrameRing::create(3, fr::kMaxSlotBytes + 1));
}

TEST(FrameRingLayout, Acks) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  // 4294967295 is the largest 32-bit value; one more must be refused, not wrapped to generation 0.
  // Signs, spaces and a hex prefix, which strtoul could accept, are refused too.
  for (const auto& c : std::vector<Case>{{"1:0", std::pair{1u, 0u}},
                                         {"4294967295:2", std::pair{4294967295u, 2u}},
                                         {"4294967296:2", std::nullopt},
                                         {"1:", std::nullopt},
                                         {":1", std::nullopt},
                                         {"1", std::nullopt},
                                         {"1:2:3", std::nullopt},
                                         {"-1:2", std::nullopt},
                                         {"+1:2", std::nullopt},
                                         {" 1:2", std::nullopt},
                                         {"1:2 ", std::nullopt},
                                         {"0x1:2", std::nullopt},
                                         {"", std::nullopt}}) {
    auto got = fr::parse_ack(c.text);
    // Stops the test on a mismatch, so want is known to hold a value wherever got does.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->generation, c.want->first) << c.text;
      EXPECT_EQ(got->slot, c.want->second) << c.text;
    }
  }
}

TEST(FrameRingLayout, ShapesAndFrames) {
  EXPECT_TRUE(fr::layout_ok(3, 4096, 3 * 4096));
  EXPECT_FALSE(fr::layout_ok(3, 4096, 3 * 4096 - 1));
  EXPECT_FALSE(fr::layout_ok(0, 4096, 1 << 20));
  // 3 * 2^62 still fits below 2^64 - 1, so comparing it with the total would let this shape
  // through; the slot size itself has to be turned down.
  EXPECT_FALSE(fr::layout_ok(3, std::uint64_t(1) << 62, ~std::uint64_t(0)));
  // The last slot, filled to its last byte, is the edge that passes; slot 3 and byte 4097 are each
  // one past it.
  EXPECT_TRUE(fr::frame_ok(3, 4096, 2, 4096));
  EXPECT_FALSE(fr::frame_ok(3, 4096, 3, 1));
  EXPECT_FALSE(fr::frame_ok(3, 4096, 0, 4097));
}

TEST(ExtensionFolder, OnlyAFolderOthersCannotChange) {
  test::TempDir t;
  auto make = [&](const std::string& name, mode_t mode) {
    auto d = t / name;
    // The umask trims the mode given at creation (0777 becomes 0755 under 022), so the exact mode
    // is set by a separate chmod.
    std::filesystem::create_directory(d);
    ::chmod(d.c_str(), mode);
    return d;
  };
  // The accepted baseline: the refused folders below differ from it in one respect each.
  auto good = make("good", 0755);
  test::write_file(good / "libx.so", "x");
  ::chmod((good / "libx.so").c_str(), 0644);
  EXPECT_TRUE(check_extension_folder(good));

  EXPECT_FALSE(check_extension_folder(make("open", 0777)));
  EXPECT_FALSE(check_extension_folder(make("group", 0775)));
  EXPECT_FALSE(check_extension_folder(t / "missing"));
  auto file_open = make("fileopen", 0755);
  test::write_file(file_open / "libx.so", "x");
  ::chmod((file_open / "libx.so").c_str(), 0666);
  EXPECT_FALSE(check_extension_folder(file_open));
  auto link = make("link", 0755);
  std::filesystem::create_symlink(good / "libx.so", link / "libx.so");
  // The link's target is the very file accepted in "good", so it is the link that gets refused.
  EXPECT_FALSE(check_extension_folder(link));
  // A good folder below a folder others may write to (and that is not sticky).
  auto parent = make("parent", 0777);
  auto inner = parent / "inner";
  std::filesystem::create_directory(inner);
  ::chmod(inner.c_str(), 0755);
  // Whoever can write to the parent can rename inner away and put another folder at its path,
  // whatever inner's own mode says.
  EXPECT_FALSE(check_extension_folder(inner));
  // ... and below a sticky one, such as /tmp.
  ::chmod(parent.c_str(), 01777);
  // With the sticky bit, only the owner of an entry or of the parent, or root, may rename or
  // remove that entry.
  EXPECT_TRUE(check_extension_folder(inner));
}

}  // namespace
}  // namespace kiv::shell
