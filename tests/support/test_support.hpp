#pragma once
// Shared test fixtures: temporary folders, scoped environment, child processes, an Xvfb server, free ports.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

namespace fs = std::filesystem;

// A fresh folder removed again at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// Sets or removes environment variables for the scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Changes the working folder for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& p);
  ~ScopedCwd();

 private:
  fs::path old_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

// Runs a program to its end with the given environment changes, capturing its outputs.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {}, const fs::path& cwd = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60));

// A child process that runs in the background until stopped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {},
        const fs::path& log = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after the grace time; returns the exit code.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The environment for running the real program on `display` with a fresh `home` (its settings and logs inside it,
// no Wayland) against the backend at `backend`.
std::map<std::string, std::optional<std::string>> program_env(const std::string& display, const TempDir& home,
                                                              const std::string& backend);

// An Xvfb server of its own for the test: `display()` is ":N".
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x720x24", const std::vector<std::string>& extra_args = {});
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::optional<Child> child_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// Sends STUN Binding Requests to `address`:`port` (UDP, IPv4) until one is answered: a STUN or TURN server
// started beside the test is then serving. False when none was answered within `timeout`.
bool wait_stun_answers(const std::string& address, int port,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// The source tree and the build tree (from the test's environment, set by CTest).
fs::path source_dir();
fs::path binary_dir();

// Waits until `pred` holds or the time runs out.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace kiv::test
