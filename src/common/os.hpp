#pragma once
// Small POSIX helpers: an owned file descriptor, the text of an errno value, a write that goes on until done,
// the process's allocator set-up, pages of a buffer's own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::os {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value ("No such file or directory"); safe from any thread.
std::string errno_text(int err);

// Writes all of `data`, going on after EINTR and short writes. 0 when done, else the errno of the write that
// failed (EIO for one that made no progress).
int write_all(int fd, std::string_view data);

// Sets glibc's allocator up for a program of sessions one after another; called at start-up, before any thread.
// - A few arenas: by default every thread that meets a busy arena gets one of its own (up to eight per core), and
//   what a call's or a session's threads free stays parked in theirs. With few arenas freed memory is reused.
// - The mmap threshold held at its default of 128 kB: glibc raises it to the size of every larger mapped block
//   that is freed (up to 32 MB) and its trim threshold to twice that. After the first session the encoder's
//   pictures (1 to 6 MB each, allocated by OpenH264 itself) would then come from the arenas, and what a session
//   frees at the top of a thread's arena stays resident: malloc_trim gives back the free pages inside an arena
//   but never a thread arena's top, which free() shrinks only past the trim threshold. Held, such blocks are
//   mapped alone and unmapped when freed, and a thread arena's top is given back past 128 kB.
void set_up_malloc();

// Zero-filled private pages mapped for their owner alone and unmapped when it is dropped: a buffer of a frame's
// size that goes back to the system with its owner, whatever the allocator keeps. Throws std::bad_alloc when the
// pages cannot be mapped; an empty one maps nothing.
class MappedBytes {
 public:
  MappedBytes() = default;
  explicit MappedBytes(std::size_t size);
  ~MappedBytes();
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kiv::os
