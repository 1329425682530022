/*
 * Shares large frames with another process through a memory file cut into equal slots. create
 * builds and seals the file, maps it writable here and numbers the ring; after that come acquire
 * and write, and release once the reader is done with the slot. The mutex guards only the busy
 * flags, so the copy itself runs outside it and relies on the slot having been acquired first.
 */
#include "shell/frame_ring.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "shell/frame_ring_layout.hpp"

namespace kiv::shell {

namespace {
std::atomic<std::uint32_t> g_generation{0};

Error sys_error(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }
}  // namespace

// Each field is set as soon as its resource exists, so an early return drops the ring and the
// destructor undoes just what was made.
Result<std::shared_ptr<FrameRing>> FrameRing::create(std::uint32_t count, std::size_t slot_size) {
  // The file size passed in is the product itself, so this tests only the limits: 1 to 16 slots of
  // 1 to kMaxSlotBytes bytes.
  if (!frame_ring::layout_ok(count, slot_size, std::uint64_t(count) * slot_size))
    return Error(fmt::format("no frame ring of {} slots of {} bytes", count, slot_size));
  std::shared_ptr<FrameRing> ring(new FrameRing());
  ring->count_ = count;
  ring->slot_size_ = slot_size;
  ring->map_size_ = std::size_t(count) * slot_size;
  ring->busy_.assign(count, false);
  ring->fd_ = ::memfd_create("kiv-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (ring->fd_ < 0) return sys_error("memfd_create");
  if (::ftruncate(ring->fd_, static_cast<off_t>(ring->map_size_)) != 0) return sys_error("ftruncate");
  // The size is fixed before anyone maps it, so no mapping can fault past a shrunk end.
  if (::fcntl(ring->fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) return sys_error("sealing the size");
  // The writable mapping must come before F_SEAL_FUTURE_WRITE, which refuses new ones but leaves
  // existing ones working.
  void* p = ::mmap(nullptr, ring->map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, ring->fd_, 0);
  if (p == MAP_FAILED) return sys_error("mmap");
  ring->map_ = static_cast<std::uint8_t*>(p);
  // From here on only our own mapping may write: the web process can map the file read-only, never writable.
  if (::fcntl(ring->fd_, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) return sys_error("sealing writes");
  ring->generation_ = ++g_generation;
  return ring;
}

FrameRing::~FrameRing() {
  if (map_) ::munmap(map_, map_size_);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> FrameRing::acquire() {
  std::lock_guard lk(mutex_);
  for (std::uint32_t i = 0; i < count_; ++i)
    if (!busy_[i]) {
      busy_[i] = true;
      return i;
    }
  return std::nullopt;
}

void FrameRing::write(std::uint32_t slot, std::span<const std::uint8_t> bytes) {
  if (slot >= count_ || bytes.size() > slot_size_) return;
  // With 4 MiB slots, slot 2 starts 8 MiB into the mapping.
  std::memcpy(map_ + std::size_t(slot) * slot_size_, bytes.data(), bytes.size());
}

bool FrameRing::release(std::uint32_t slot) {
  std::lock_guard lk(mutex_);
  if (slot >= count_ || !busy_[slot]) return false;
  busy_[slot] = false;
  return true;
}

std::uint32_t FrameRing::in_use() const {
  std::lock_guard lk(mutex_);
  std::uint32_t n = 0;
  for (bool b : busy_) n += b;
  return n;
}

}  // namespace kiv::shell
