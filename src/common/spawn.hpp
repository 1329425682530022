#pragma once
// Starting an outside program directly (no shell, no PATH search) with posix_spawn.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.hpp"

namespace kiv::os {

struct SpawnOptions {
  // The descriptors that become the child's standard input, output and error; -1 gives it the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string cwd;  // empty: the caller's working folder
  // A process group of its own (its id is the child's pid), so the child and all it starts can be signalled
  // together.
  bool own_process_group = false;
};

// Starts argv[0] with these arguments and the caller's environment. The child gets an empty signal mask,
// SIGPIPE at its default and no descriptor of ours beyond its three standard ones. The pid, or the system's
// error text (a missing or non-executable program is reported here).
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

}  // namespace kiv::os
