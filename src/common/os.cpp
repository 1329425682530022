#include "common/os.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kiv::os {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) { return std::system_category().message(err); }

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void limit_malloc_arenas() {
  // Four: the runtime's workers, GStreamer's threads and the UI's still rarely wait on each other's arena.
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace kiv::os
