#pragma once
// Starting an outside program directly (no shell) with posix_spawn.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.hpp"

namespace kiv::os {

struct SpawnOptions {
  // The descriptors that become the child's standard input, output and error; -1 gives it the null device and
  // kInherit the caller's own.
  static constexpr int kInherit = -2;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string cwd;  // empty: the caller's working folder
  // A process group of its own (its id is the child's pid), so the child and all it starts can be signalled
  // together.
  bool own_process_group = false;
  // argv[0] without a "/" is looked up in PATH, as a shell does; otherwise it is the program's path.
  bool search_path = false;
};

// Starts argv[0] with these arguments and the caller's environment. The child gets an empty signal mask,
// SIGPIPE at its default and no descriptor of ours beyond its three standard ones. The pid, or the system's
// error text (a missing or non-executable program is reported here).
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
// The same with the system's error number (0 once started) in place of its text, for a caller that shows it.
int spawn(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid);

}  // namespace kiv::os
