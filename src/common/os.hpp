#pragma once
// Small POSIX helpers: an owned file descriptor, the text of an errno value, a write that goes on until done,
// the process's malloc arenas.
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

// Keeps glibc to a few malloc arenas; called at start-up, before any thread. By default every thread that meets
// a busy arena gets one of its own (up to eight per core), and what a call's or a session's threads free stays
// parked in theirs: each call or session would leave megabytes behind. With few arenas freed memory is reused.
void limit_malloc_arenas();

}  // namespace kiv::os
