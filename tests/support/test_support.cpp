#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kiv::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kiv-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away so the folder can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so adding the permissions here lets
    // it descend. Links are skipped because permissions() follows them and would change a folder
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change saves a value: with A set to B and then to C, the destructor still
  // restores A.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  // nullopt records that the variable did not exist, so it is unset again rather than left empty.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
}

ScopedCwd::ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

namespace {
// Merges the changes into a copy of this process's environment; a nullopt value removes the
// variable.
std::vector<std::string> child_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first '=', so "A=b=c" keeps the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers refer to the strings in v, which must outlive the result and stay unchanged. exec
// needs the closing null.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}
}  // namespace

std::map<std::string, std::optional<std::string>> program_env(const std::string& display, const TempDir& home,
                                                              const std::string& backend) {
  // The nullopt entries drop variables inherited from the tester's session, which would otherwise
  // reach the program.
  return {{"DISPLAY", display},
          {"HOME", home.path().string()},
          {"APPDATA", (home / "config").string()},
          {"LOCALAPPDATA", (home / "logs").string()},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"KIV_BACKEND_URL", backend},
          {"NO_COLOR", "1"},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env, const fs::path& cwd,
                          std::chrono::seconds timeout) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on 1
  // and 2 lose the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto envs = child_env(env);
  auto args = argv;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // _exit skips the exit handlers and stdio buffers copied from the parent. 126 means the folder
    // could not be entered, 127 that the program could not be started.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    auto a = c_strings(args);
    auto e = c_strings(envs);
    execvpe(a[0], a.data(), e.data());
    _exit(127);
  }
  // Without closing these write ends the parent would never see end of file, and the loop would
  // last until the timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (open_fds > 0) {
    // Recomputed on each turn, so the timeout bounds the whole loop and not each quiet spell.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // A run that times out reports 137 and keeps the output read so far.
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so reading goes on until read() returns
      // 0. poll ignores the entries set to -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.exit_code = decode_status(st);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
             const fs::path& log) {
  auto envs = child_env(env);
  auto args = argv;
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own lets stop() signal the program's descendants too.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    int out = log.empty() ? devnull : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(out, 2);
    auto a = c_strings(args);
    auto e = c_strings(envs);
    execvpe(a[0], a.data(), e.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

bool Child::running() {
  // A status of 0 or more means the child was already reaped, so its pid must not be waited for
  // again.
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return true;
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  if (running()) {
    // The negative pid addresses the group; the second signal reaches the child even if it has not
    // yet made its group.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = decode_status(st);
    }
  }
  // Makes a later stop(), including the destructor's, return the saved status without signalling a
  // pid that may have been reused.
  pid_ = -1;
  return status_;
}

Child::~Child() { stop(); }

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extra_args) {
  // Pick a display number whose lock file is free; -displayfd would also do but needs a pipe through exec.
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50 && display_.empty(); ++attempt) {
    // Gives displays :100 to :899.
    int n = 100 + static_cast<int>(rng() % 800);
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      continue;
    std::vector<std::string> argv = {"Xvfb",    ":" + std::to_string(n), "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_.emplace(argv);
    auto sock = "/tmp/.X11-unix/X" + std::to_string(n);
    auto lock = "/tmp/.X" + std::to_string(n) + "-lock";
    // Another test (of this run or another on the machine) may have picked the same number a moment ago: the
    // display is ours only when the lock names our server, else our Xvfb ends and another number is tried.
    auto ours = [&] {
      std::ifstream in(lock);
      long pid = 0;
      return in >> pid && pid == child_->pid() && fs::exists(sock);
    };
    // The wait also ends when our server exits, so both conditions are checked again before the
    // number is accepted.
    if (wait_until([&] { return ours() || !child_->running(); }, std::chrono::milliseconds(20000)) &&
        child_->running() && ours()) {
      display_ = ":" + std::to_string(n);
    } else {
      // Destroying the Child stops the server, and the empty display_ keeps the loop going.
      child_.reset();
    }
  }
  if (display_.empty()) throw std::runtime_error("could not start Xvfb");
}

Xvfb::~Xvfb() = default;

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool wait_stun_answers(const std::string& address, int port, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    close(fd);
    return false;
  }
  // Binding Request: type 0x0001, no attributes, the magic cookie, a transaction id.
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  std::mt19937 rng(std::random_device{}());
  for (int i = 8; i < 20; ++i) request[i] = static_cast<std::uint8_t>(rng());
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < end) {
    sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    // A success response (0x0101) with the same transaction id; until the port is bound nothing comes back.
    std::uint8_t reply[1500];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    answered = n >= 20 && reply[0] == 0x01 && reply[1] == 0x01 && std::memcmp(reply + 8, request + 8, 12) == 0;
  }
  close(fd);
  return answered;
}

fs::path source_dir() {
  const char* v = std::getenv("KIV_SOURCE_DIR");
  return v ? fs::path(v) : fs::current_path();
}

fs::path binary_dir() {
  const char* v = std::getenv("KIV_BINARY_DIR");
  return v ? fs::path(v) : fs::current_path();
}

}  // namespace kiv::test
