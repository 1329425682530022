#pragma once
// One running program per configuration folder: the first start holds a lock file there and listens on a socket
// beside it; a later start finds the lock taken, asks the first one through the socket to bring its window forward
// and ends, so that two programs never register, link and write one configuration and one log side by side.
#include <filesystem>
#include <optional>
#include <variant>

#include "common/result.hpp"

namespace kiv::shell {

// The first start's hold on its folder: the lock and the listening socket, both closed on exec (a restart
// claims them again).
struct InstanceLock {
  int lock_fd = -1;
  int listen_fd = -1;  // -1 when no socket could be made: a later start then just ends
};

enum class SecondStart {
  forwarded,   // the running program was asked to come forward and answered
  unanswered,  // it holds the lock but did not answer
};

// Claims `dir` for this process (creating it): the lock when it is free, else what a second start did.
Result<std::variant<InstanceLock, SecondStart>> claim_single_instance(const std::filesystem::path& dir);

}  // namespace kiv::shell
