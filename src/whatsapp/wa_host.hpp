#pragma once
// The messaging bridge's host: a Node.js script run as a child process that speaks JSON lines over its
// standard streams. This file owns the child's life: starting it with its first line, the watcher threads of
// each start, the supervisor that restarts a host that ended, the relay of its error output into the log,
// writing one line to it and the stop when the application exits.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/os.hpp"
#include "common/result.hpp"

namespace kiv::whatsapp {

inline constexpr std::string_view kTarget = "kiv_zuvu_agent::whatsapp";
// The host's own lines (its error output, and output lines that are neither pushes nor queries).
inline constexpr std::string_view kHostTarget = "whatsapp";

inline constexpr std::string_view kShutdownLine = "{\"method\":\"shutdown\"}\n";
inline constexpr std::string_view kMissingComponent = "The WhatsApp component is missing from this installation.";
inline constexpr std::string_view kMissingRuntime = "The WhatsApp runtime is missing from this installation.";
inline constexpr std::string_view kNotRunning = "WhatsApp is not running";
inline constexpr std::string_view kInputTimeout = "WhatsApp did not read its input in time";

// What the bridge needs of the application. The application's implementation is shared by the supervisor and
// reader threads, so every member may be called from any thread.
class WaApp {
 public:
  virtual ~WaApp() = default;
  // The per-user application data folder.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The folder holding the program's resources ("wa-host/" among them).
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  virtual std::string version() const = 0;
  // Broadcasts "wa-msg" with the text as its payload to every window; a failure is ignored.
  virtual void emit_wa_msg(std::string text) = 0;
  // Starts the account link report; the caller does not wait for it.
  virtual void report_isp_link(std::optional<std::string> account) = 0;
};
using WaAppPtr = std::shared_ptr<WaApp>;

using os::Fd;

// One started host process. Dropping the handle never ends the process.
struct WaHostProcess {
  pid_t pid = -1;
  std::optional<int> wait_status;  // once collected
  // Asks, without waiting, whether the process has ended; true once it has (the status is then kept). An
  // error when the question fails.
  Result<bool> try_wait();
  // Kills the process unless it has ended already and collects it.
  void kill_and_collect();
};

// The exit status as log lines show it: "exit status: 3" or "signal: 9".
std::string describe_wait_status(int status);

// The time limits of the bridge. Start-up uses these values; tests hand shortened ones to the state they build.
struct WaTimings {
  std::chrono::milliseconds supervise_period{500};
  std::chrono::milliseconds restart_unit{1'000};   // the restart delays are counted in these
  std::chrono::milliseconds healthy_run{300'000};  // a host that ran longer starts the count again
  std::chrono::milliseconds exit_wait{4'000};
  std::chrono::milliseconds exit_poll{100};
  std::chrono::milliseconds input_timeout{10'000};  // the longest a write to the host's input may wait
};

// The restart count after a host ended: counting starts again after a run longer than the healthy run.
std::uint32_t next_restart_count(std::uint32_t count, std::chrono::steady_clock::duration ran_for,
                                 std::chrono::milliseconds healthy_run);
// The delay before a restart, in restart units: 2, 4, 8, 16, 32, then 60 for every later one.
std::uint32_t restart_delay_units(std::uint32_t restart_count);

// The bridge's one shared state. Every field but the fixed `timings` sits behind `mutex`.
struct WaHost {
  WaHost() = default;
  explicit WaHost(const WaTimings& t) : timings(t) {}

  const WaTimings timings{};
  std::mutex mutex;
  std::uint64_t generation = 0;  // successful starts
  std::optional<WaHostProcess> child;
  Fd stdin_fd;  // open exactly while a host runs and takes lines
  std::uint32_t restart_count = 0;
  bool stopping = false;  // set once at application exit; no host starts afterwards
};
using WaHostPtr = std::shared_ptr<WaHost>;

// "<application data folder>/whatsapp", created with its parents on every call.
Result<std::filesystem::path> wa_data_dir(const WaApp& app);

// The first line every host receives: one compact JSON object, keys ascending, and "\n".
std::string wa_host_init_line(const std::filesystem::path& data_dir, std::string_view key32, std::string_view version);

// Starts a host unless one runs or the application is stopping (then succeeds doing nothing).
Result<void> start_wa_host(const WaHostPtr& host, const WaAppPtr& app);
// Writes the text and "\n" to the running host. The text holds no "\n".
Result<void> send_wa_host_line(WaHost& host, std::string_view text);
// The stop at application exit: the shutdown line, up to the exit wait for the host to end, then a kill.
void stop_wa_host_on_exit(WaHost& host);

// Ends the host of `generation` with a forced kill when it is still the one tracked and not yet collected,
// logging `why` at WARN; its supervisor then reports the end and restarts it as after any other end.
void end_wa_host(WaHost& host, std::uint64_t generation, std::string_view why);

// The watcher threads' bodies (each start runs them on detached threads of their own). The output reader ends
// the host of its start when the host writes a line that is not valid UTF-8.
void read_wa_host_stderr(Fd err);
void read_wa_host_stdout(WaAppPtr app, WaHostPtr host, std::uint64_t generation, Fd out);
void supervise_wa_host(WaAppPtr app, WaHostPtr host, std::uint64_t generation,
                       std::chrono::steady_clock::time_point started);

enum class LinesEnd { stream_end, read_error, invalid_utf8 };
// Reads `fd` line by line through an 8 KiB buffer: "\n" and a "\r" before it are removed, a last line without
// "\n" counts. Ends at the end of the stream, a read error, or a line that is not valid UTF-8 (not handed on);
// then closes the descriptor and tells which.
LinesEnd for_each_line(Fd fd, const std::function<void(std::string_view)>& on_line);

}  // namespace kiv::whatsapp
