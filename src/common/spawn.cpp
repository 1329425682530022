/*
 * Collects what the child needs into posix_spawn file actions and attributes, then starts it in
 * one call. File actions run in the child in the order they were added, so descriptors are placed
 * first, the folder is changed next and the rest is closed last. The overload that returns a
 * Result wraps the other one and turns its error number into text.
 */
#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "common/os.hpp"

extern char** environ;

namespace kiv::os {

int spawn(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid) {
  // Checked before argv[0] is used; pid stays untouched.
  if (argv.empty()) return EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0)
      posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    else if (fds[i] != SpawnOptions::kInherit)
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Nothing of the program's own (display connection, sockets, files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An attribute takes effect only if its flag is set here. Blocked and ignored signals would
  // otherwise survive exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // The C call wants mutable char pointers; store owns their text and must outlive the call.
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  args.reserve(store.size() + 1);
  for (auto& s : store) args.push_back(s.data());
  args.push_back(nullptr);
  pid = -1;
  int rc = (options.search_path ? ::posix_spawnp : ::posix_spawn)(&pid, store[0].c_str(), &actions, &attr, args.data(),
                                                                  environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  pid_t pid = -1;
  if (int rc = spawn(argv, options, pid)) return Error(errno_text(rc));
  return pid;
}

}  // namespace kiv::os
