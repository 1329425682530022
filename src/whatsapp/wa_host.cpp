#include "whatsapp/wa_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <glib.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "app_log/app_log.hpp"
#include "common/panic.hpp"
#include "common/replace_file.hpp"
#include "common/spawn.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "runtime/blocking_job.hpp"

namespace kiv::whatsapp {

namespace fs = std::filesystem;

namespace {

using os::errno_text;

using Clock = std::chrono::steady_clock;

// Writes all of `data`. A host that has gone must not take the whole program down with SIGPIPE: the signal is
// blocked on this thread for the write, and one raised by it is taken back. The host's input is non-blocking,
// so a host that stops reading cannot hold the caller (the main thread, for the UI's lines) past `deadline`;
// `written` tells how much went out.
Result<void> write_all(int fd, std::string_view data, std::optional<Clock::time_point> deadline = std::nullopt,
                       std::size_t* written = nullptr) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  bool timed_out = false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      continue;
    }
    err = errno;
    break;
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (written) *written = done;
  if (timed_out) return Error(std::string(kInputTimeout));
  if (err) return Error(errno_text(err));
  return {};
}

bool anything_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Reads up to `max` bytes of a plain file that is not waited on; nullopt when it cannot be read.
std::optional<std::string> read_small_file(int fd, std::size_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, data.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// The 32-byte key of "key.bin", made anew when the file is missing, unreadable, not a plain file or of another
// length. A link in its place is refused, never followed. A new key goes into a new file that is the user's
// alone from the start and is renamed over the old one, so neither someone who opened the old file nor another
// name of it ever sees the new key.
Result<std::string> load_or_create_key(const fs::path& dir) {
  const fs::path file = dir / "key.bin";
  {
    // Non-blocking, so that a FIFO in its place cannot hold the start.
    Fd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in && errno == ELOOP) return make_error("cannot write key: {} is a symbolic link", file.string());
    // One byte more than a key, to tell a longer file from a good one.
    if (auto key = in ? read_small_file(in.get(), 33) : std::nullopt; key && key->size() == 32) {
      struct stat st {};
      // A key that others could read is at least not readable by them from now on.
      if (::fstat(in.get(), &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(in.get(), 0600);
      return *key;
    }
  }
  std::string key(32, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("random: {}", errno_text(errno));
    got += static_cast<std::size_t>(n);
  }
  if (int err = os::replace_file(file, key)) return make_error("cannot write key: {}", errno_text(err));
  return key;
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(errno_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Started {
  WaHostProcess process;
  Fd in, out, err;
};

// The runtime with the script as its one argument, in the script's folder, with the environment unchanged
// and the three standard streams on new pipes.
Result<Started> spawn_host(const fs::path& runtime, const fs::path& script) {
  auto in = make_pipe();
  if (!in) return in.error();
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();

  os::SpawnOptions options;
  options.stdin_fd = in->read.get();
  options.stdout_fd = out->write.get();
  options.stderr_fd = err->write.get();
  options.cwd = script.parent_path().string();
  auto pid = os::spawn({runtime.string(), script.string()}, options);
  if (!pid) return pid.error();
  // Only our end: the host's own read end stays blocking.
  ::fcntl(in->write.get(), F_SETFL, ::fcntl(in->write.get(), F_GETFL) | O_NONBLOCK);
  Started s;
  s.process.pid = *pid;
  s.in = std::move(in->write);
  s.out = std::move(out->read);
  s.err = std::move(err->read);
  return s;
}

// Work that lasts as long as the host (its output readers, its supervisor, a reaper) runs on the runtime's
// blocking pool; an escaping exception is reported as a fault. An error when the pool cannot start a thread.
template <class F>
Result<void> run_on_pool(std::string name, F&& fn) {
  // The pool keeps copyable jobs; the readers own their descriptors.
  auto job = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  try {
    runtime::run_blocking_job(std::move(name), [job] { (*job)(); });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return {};
}

// Collects a process nobody tracks once it has ended, so it does not linger as a zombie.
void reap_later(pid_t pid) {
  (void)run_on_pool("kiv-wa-reap", [pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  });
}

}  // namespace

std::uint32_t next_restart_count(std::uint32_t count, std::chrono::steady_clock::duration ran_for,
                                 std::chrono::milliseconds healthy_run) {
  if (ran_for > healthy_run) count = 0;
  return count == UINT32_MAX ? count : count + 1;
}

std::uint32_t restart_delay_units(std::uint32_t restart_count) {
  std::uint32_t exp = std::min<std::uint32_t>(restart_count, 6);
  return std::min<std::uint32_t>(1u << exp, 60);
}

Result<bool> WaHostProcess::try_wait() {
  if (wait_status) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error(errno_text(errno));
  if (r == 0) return false;
  wait_status = st;
  return true;
}

void WaHostProcess::kill_and_collect() {
  if (wait_status || pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid) wait_status = st;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

Result<fs::path> wa_data_dir(const WaApp& app) {
  auto base = app.app_data_dir();
  if (!base) return make_error("no app data directory: {}", base.error().text());
  fs::path dir = *base / "whatsapp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("cannot create {}: {}", dir.string(), ec.message());
  return dir;
}

std::string wa_host_init_line(const fs::path& data_dir, std::string_view key32, std::string_view version) {
  gchar* key = g_base64_encode(reinterpret_cast<const guchar*>(key32.data()), key32.size());
  std::string line =
      "{\"dataDir\":" + json::dump(json::Json(text::utf8_lossy(data_dir.string()))) + ",\"key\":\"" + key +
      "\",\"packaged\":true,\"type\":\"init\",\"version\":" + json::dump(json::Json(std::string(version))) + "}\n";
  g_free(key);
  return line;
}

Result<void> start_wa_host(const WaHostPtr& host, const WaAppPtr& app) {
  std::unique_lock lk(host->mutex);
  if (host->stdin_fd || host->stopping) return {};
  auto dir = wa_data_dir(*app);
  if (!dir) return dir.error();
  auto resources = app->resource_dir();
  if (!resources) return make_error("no resource directory: {}", resources.error().text());
  const fs::path script = *resources / "wa-host" / "host.mjs";
  if (!anything_at(script)) return Error(std::string(kMissingComponent));
  // Only the runtime shipped beside the script, never one from the search path.
  const fs::path runtime = script.parent_path() / "node";
  if (!anything_at(runtime)) return Error(std::string(kMissingRuntime));
  auto key = load_or_create_key(*dir);
  if (!key) return key.error();

  auto started = spawn_host(runtime, script);
  if (!started) return make_error("Could not start WhatsApp ({}): {}", runtime.string(), started.error().text());
  if (auto w = write_all(started->in.get(), wa_host_init_line(*dir, *key, app->version()),
                         Clock::now() + host->timings.input_timeout);
      !w) {
    // The pipes close with `started`; the process is left to end by itself.
    reap_later(started->process.pid);
    return make_error("WhatsApp did not start: {}", w.error().text());
  }
  const std::uint64_t generation = ++host->generation;
  host->child = started->process;
  host->stdin_fd = std::move(started->in);
  const pid_t pid = host->child->pid;
  lk.unlock();

  log::info(kTarget, "WhatsApp host started pid={}", pid);
  auto threads = run_on_pool("kiv-wa-stdout", [app, host, generation, out = std::move(started->out)]() mutable {
    read_wa_host_stdout(app, host, generation, std::move(out));
  });
  if (threads)
    threads = run_on_pool("kiv-wa-stderr",
                          [err = std::move(started->err)]() mutable { read_wa_host_stderr(std::move(err)); });
  if (threads)
    threads = run_on_pool("kiv-wa-supervise",
                          [app, host, generation, at = Clock::now()] { supervise_wa_host(app, host, generation, at); });
  if (!threads) {
    // Unwatched, the host would never be noticed or restarted: it goes again.
    std::lock_guard again(host->mutex);
    if (host->generation == generation && host->child) {
      host->child->kill_and_collect();
      host->child.reset();
      host->stdin_fd.reset();
    }
    return make_error("WhatsApp did not start: {}", threads.error().text());
  }
  return {};
}

Result<void> send_wa_host_line(WaHost& host, std::string_view text) {
  const WaTimings& t = host.timings;
  std::lock_guard lk(host.mutex);
  if (!host.stdin_fd) return Error(std::string(kNotRunning));
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  auto r = write_all(host.stdin_fd.get(), line, Clock::now() + t.input_timeout);
  if (!r && r.error().text() == kInputTimeout && host.child) {
    // A host that does not read for so long is stuck, and a line may have gone out in part: it is ended, and
    // the supervisor restarts it as after any other end.
    log::warn(kTarget, "WhatsApp host did not read its input; ending it pid={}", host.child->pid);
    ::kill(host.child->pid, SIGKILL);
  }
  return r;
}

void end_wa_host(WaHost& host, std::uint64_t generation, std::string_view why) {
  std::lock_guard lk(host.mutex);
  // Under the lock the process cannot be collected meanwhile, so its id still names it.
  if (host.generation != generation || !host.child || host.child->wait_status) return;
  log::warn(kTarget, "{}; ending it pid={}", why, host.child->pid);
  ::kill(host.child->pid, SIGKILL);
}

void stop_wa_host_on_exit(WaHost& host) {
  const WaTimings& t = host.timings;
  // The shutdown line shares the wait: a host whose input is full cannot hold the exit longer.
  const auto deadline = Clock::now() + t.exit_wait;
  {
    std::lock_guard lk(host.mutex);
    host.stopping = true;
    if (host.stdin_fd) {
      (void)write_all(host.stdin_fd.get(), kShutdownLine, deadline);
      host.stdin_fd.reset();
    }
  }
  for (;;) {
    {
      std::lock_guard lk(host.mutex);
      if (!host.child) return;
      auto ended = host.child->try_wait();
      if ((ended && *ended) || std::chrono::steady_clock::now() >= deadline) {
        host.child->kill_and_collect();
        host.child.reset();
        return;
      }
    }
    std::this_thread::sleep_for(t.exit_poll);
  }
}

void supervise_wa_host(WaAppPtr app, WaHostPtr host, std::uint64_t generation,
                       std::chrono::steady_clock::time_point started) {
  const WaTimings& t = host->timings;
  int status = 0;
  for (;;) {
    std::this_thread::sleep_for(t.supervise_period);
    std::lock_guard lk(host->mutex);
    if (host->generation != generation || !host->child) return;
    auto ended = host->child->try_wait();
    if (!ended || !*ended) continue;
    status = *host->child->wait_status;
    host->child.reset();
    host->stdin_fd.reset();
    break;
  }
  app->emit_wa_msg("{\"event\":\"exit\"}");
  std::uint32_t delay = 0;
  {
    std::lock_guard lk(host->mutex);
    if (host->stopping) return;
    host->restart_count =
        next_restart_count(host->restart_count, std::chrono::steady_clock::now() - started, t.healthy_run);
    delay = restart_delay_units(host->restart_count);
  }
  log::warn(kTarget, "WhatsApp host exited; restarting status={} delay={}", describe_wait_status(status), delay);
  std::this_thread::sleep_for(t.restart_unit * delay);
  if (auto r = start_wa_host(host, app); !r) log::warn(kTarget, "WhatsApp host restart failed: {}", r.error().text());
}

LinesEnd for_each_line(Fd fd, const std::function<void(std::string_view)>& on_line) {
  std::string pending;
  char buf[8192];
  auto deliver = [&](std::string_view line) {
    if (!text::is_valid_utf8(line)) return false;
    on_line(line);
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LinesEnd::read_error;
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = chunk.find('\n')) != std::string_view::npos) {
      std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      std::string_view line = piece;
      if (!pending.empty()) {
        pending.append(piece);
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!deliver(line)) return LinesEnd::invalid_utf8;
      pending.clear();
    }
    pending.append(chunk);
  }
  if (!pending.empty() && !deliver(pending)) return LinesEnd::invalid_utf8;
  return LinesEnd::stream_end;
}

void read_wa_host_stderr(Fd err) {
  for_each_line(std::move(err), [](std::string_view line) { log::warn(kHostTarget, "{}", line); });
}

}  // namespace kiv::whatsapp
