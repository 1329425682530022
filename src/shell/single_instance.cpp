/*
 * The non-blocking flock decides who is first; the socket only carries the later start's request.
 * The process that gets the lock replaces the socket file and listens, while one that finds it
 * taken connects and waits for a single byte as the answer. InstanceLock has no destructor, so
 * both descriptors stay open after the claim returns, and closing lock_fd would give the folder
 * up.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fmt/format.h"

namespace kiv::shell {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// A running program answers at once from its main loop; one that is still starting answers when its loop runs.
constexpr int kAnswerWaitMs = 15000;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused.
  if (p.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  return a;
}

int listen_on(const std::filesystem::path& path) {
  auto a = socket_address(path);
  if (!a) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Held under the lock: a socket file left there is a stale one of an earlier run.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SecondStart ask_to_come_forward(const std::filesystem::path& path) {
  auto a = socket_address(path);
  if (!a) return SecondStart::unanswered;
  // The first program may hold the lock a moment before its socket listens.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SecondStart::unanswered;
    // Connecting succeeds once the other side listens, even before it accepts, so a busy program
    // is waited for in poll below. Failed connects are retried 50 times, 100 ms apart, about 5
    // seconds in all.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == 0) {
      pollfd p{fd, POLLIN, 0};
      char c = 0;
      // A hangup also wakes poll; read then returns 0, which counts as unanswered.
      const bool answered = ::poll(&p, 1, kAnswerWaitMs) == 1 && ::read(fd, &c, 1) == 1;
      ::close(fd);
      return answered ? SecondStart::forwarded : SecondStart::unanswered;
    }
    ::close(fd);
    ::usleep(100 * 1000);
  }
  return SecondStart::unanswered;
}

}  // namespace

Result<std::variant<InstanceLock, SecondStart>> claim_single_instance(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  const auto lock_path = dir / kLockName;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK) return Error(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(e)));
    return std::variant<InstanceLock, SecondStart>(ask_to_come_forward(dir / kSocketName));
  }
  InstanceLock lock;
  lock.lock_fd = fd;
  lock.listen_fd = listen_on(dir / kSocketName);
  return std::variant<InstanceLock, SecondStart>(lock);
}

}  // namespace kiv::shell
