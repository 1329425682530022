/*
 * Turns log calls into text lines on standard output and in a size-limited file, and reports fatal
 * faults by the same route. A line passes the target's level, then a logger made on that target's
 * first use, then the sinks, which format it separately. Everything hangs on one Facility,
 * published through an atomic pointer by setup_logging; until then lines are dropped. The
 * terminate and signal handlers are installed after that, so their reports find the outputs ready.
 */
#include "app_log/app_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "common/env.hpp"
#include "common/os.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "kiv/build_config.hpp"

namespace kiv::log {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------- folders

fs::path log_directory() {
  return env::folder_from({"LOCALAPPDATA", "XDG_STATE_HOME"}, {".local", "state"}) / "KivZuvu" / "logs";
}

fs::path log_file_path() { return log_directory() / "kiv-connect.log"; }

// ---------------------------------------------------------------------------------------------- filter

namespace {
// Case is folded first, so "WARN" and "Warning" both give warn. An unknown word gives nullopt,
// which makes LevelFilter::parse refuse the whole text.
std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

// Names match as prefixes, so "webrtc=warn" also reaches targets such as "webrtc_ice"; the longer
// entries matter once the levels differ.
constexpr std::string_view kDefaultFilter =
    "info,webrtc=warn,webrtc_ice=warn,webrtc_sctp=warn,webrtc_dtls=warn,webrtc_srtp=warn,webrtc_mdns=warn,"
    "turn=warn,glib=warn,gtk=warn,webkit=warn,gstreamer=warn";
}  // namespace

// All or nothing: one bad directive refuses the whole text, while empty parts are skipped. "info,
// webrtc=warn," gives base info and one directive; "," alone gives nullopt. Without a bare level
// the base stays at error, so "webrtc=debug" leaves the other targets with errors only.
std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter f;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto part = text::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // After the last part, pos becomes size + 1 to end the loop. A trailing comma leaves pos equal
    // to size, which costs one more round with an empty part.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      // A later bare level replaces an earlier one: "info,debug" ends with base debug.
      f.base_ = *lvl;
    } else {
      auto target = text::trim(part.substr(0, eq));
      auto lvl = parse_level(text::trim(part.substr(eq + 1)));
      if (target.empty() || !lvl) return std::nullopt;
      for (char c : target)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '=') return std::nullopt;
      f.directives_.emplace_back(std::string(target), *lvl);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

// Dereferenced without a test, so kDefaultFilter must remain text that parse accepts.
LevelFilter LevelFilter::default_filter() { return *parse(kDefaultFilter); }

LevelFilter LevelFilter::from_env() {
  if (auto v = env::get_utf8(kFilterVariable)) {
    if (auto f = parse(*v)) return *f;
  }
  return default_filter();
}

// The longest matching name wins, whatever the order of the directives. With
// "info,a=warn,a::b=debug", the target "a::b::c" gets debug, "a::x" gets warn and "z" gets the
// base, info. Matching is by plain characters, so "a" also covers "abc".
Level LevelFilter::level_for(std::string_view target) const {
  std::size_t best = 0;
  std::optional<Level> lvl;
  for (const auto& [name, l] : directives_) {
    // With >= rather than >, the later of two directives for the same name takes effect.
    if (name.size() >= best && text::starts_with(target, name)) {
      best = name.size();
      lvl = l;
    }
  }
  return lvl.value_or(base_);
}

// ---------------------------------------------------------------------------------------------- file writer

struct LogFileWriter::Impl {
  std::mutex m;
  fs::path path;
  // Bytes counted since the file was last emptied, not the size read from disk; guarded by m, as
  // is the replacement of fd.
  std::uint64_t written = 0;
  os::Fd fd;
};

// The file behind fd should be empty, because the count starts at 0. The path is kept so that
// write can open the file again.
LogFileWriter::LogFileWriter(fs::path path, int fd) : impl_(new Impl) {
  impl_->path = std::move(path);
  impl_->fd.reset(fd);
}

LogFileWriter::~LogFileWriter() { delete impl_; }

namespace {
// O_TRUNC makes opening and emptying one step, which write relies on at the size limit. O_CLOEXEC
// keeps the descriptor out of programs the process executes.
int open_log(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }
}  // namespace

std::size_t LogFileWriter::write(std::string_view line) {
  std::lock_guard lk(impl_->m);
  // A line that lands exactly on the limit still fits: with 5,242,800 bytes written, 80 more are
  // appended, but 81 empty the file first. A single line longer than the limit is not split.
  if (impl_->written + line.size() > kLogFileLimit) {
    // Empty the file and begin again; the earlier lines of this run are given up.
    impl_->fd.reset(open_log(impl_->path));
    impl_->written = 0;
  }
  if (impl_->fd && os::write_all(impl_->fd.get(), line) == 0) impl_->written += line.size();
  return line.size();
}

std::uint64_t LogFileWriter::written() const {
  std::lock_guard lk(impl_->m);
  return impl_->written;
}

// ---------------------------------------------------------------------------------------------- outputs

namespace {

// INFO and WARN carry a leading space so that each text is five characters wide and the columns
// line up. Levels above warn share the default.
const char* level_text(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

const char* level_colour(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return "\x1b[35m";
    case spdlog::level::debug:
      return "\x1b[34m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    default:
      return spdlog::level::off;
  }
}

// "2026-12-21T19:37:16.123456Z  INFO target: message\n"
std::string format_line(const spdlog::details::log_msg& msg, bool colour) {
  using namespace std::chrono;
  auto t = msg.time;
  // The time is split into whole seconds for the calendar fields and the remainder for the
  // fraction: 16.123456789 s gives 16 and 123456, the last three digits being cut off, not
  // rounded.
  auto secs = time_point_cast<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r yields UTC, as the "Z" in the line promises, and fills a caller-owned tm, so threads
  // formatting at once do not share a buffer.
  gmtime_r(&tt, &tm);
  std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  std::string_view payload(msg.payload.data(), msg.payload.size());
  if (colour) {
    return fmt::format("\x1b[2m{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                       level_colour(msg.level), level_text(msg.level), target, payload);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_text(msg.level), target, payload);
}

// The outputs see only lines the filter let through: each logger's level is its target's level.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(bool colour) : colour_(colour) {}

 protected:
  // base_sink calls this with its mutex held, so lines from different threads do not mix. Flushing
  // each line gets it out of the stdio buffer before a possible crash.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto line = format_line(msg, colour_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  bool colour_;
};

class FileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FileSink(std::unique_ptr<LogFileWriter> w) : writer_(std::move(w)) {}

 protected:
  // The writer has its own mutex, which also covers the size rule.
  void sink_it_(const spdlog::details::log_msg& msg) override { writer_->write(format_line(msg, false)); }
  // Nothing to flush: the writer passes each line to the file descriptor without a stdio buffer in
  // between.
  void flush_() override {}

 private:
  std::unique_ptr<LogFileWriter> writer_;
};

// The filter and both sinks are set before the pointer is published and stay unchanged afterwards,
// so they are read without a lock. Only the loggers map grows later, under loggers_mutex. A null
// file means standard output only.
struct Facility {
  LevelFilter filter;
  std::shared_ptr<StdoutSink> out;
  std::shared_ptr<FileSink> file;
  std::mutex loggers_mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// The release store in setup_logging pairs with the acquire loads here, so a thread that sees the
// pointer also sees a fully built Facility.
std::atomic<Facility*> g_facility{nullptr};

// The returned reference outlives the lock because entries are never erased from the map, so
// callers log without holding loggers_mutex. Each target's level is worked out once, when its
// logger is made.
spdlog::logger& logger_for(Facility& f, std::string_view target) {
  std::lock_guard lk(f.loggers_mutex);
  auto it = f.loggers.find(std::string(target));
  if (it != f.loggers.end()) return *it->second;
  std::vector<spdlog::sink_ptr> sinks{f.out};
  if (f.file) sinks.push_back(f.file);
  auto l = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
  l->set_level(to_spd(f.filter.level_for(target)));
  l->flush_on(spdlog::level::off);
  return *f.loggers.emplace(std::string(target), std::move(l)).first->second;
}

}  // namespace

// False before set-up, so the log templates skip formatting as well as output.
bool enabled(std::string_view target, Level level) {
  auto* f = g_facility.load(std::memory_order_acquire);
  return f != nullptr && f->filter.enabled(target, level);
}

Level level_for(std::string_view target) {
  auto* f = g_facility.load(std::memory_order_acquire);
  return f ? f->filter.level_for(target) : Level::warn;
}

void write(std::string_view target, Level level, std::string_view message) {
  auto* f = g_facility.load(std::memory_order_acquire);
  // Level::off ranks above the real levels and would pass a logger's threshold test, so it is
  // refused here.
  if (f == nullptr || level == Level::off) return;
  logger_for(*f, target).log(to_spd(level), message);
}

// ---------------------------------------------------------------------------------------------- faults

void log_panic(const std::string& thread_name, const std::string& description) {
  // Tested here because error() has its arguments evaluated before its own filter test; this
  // spares building the path for a line that would be dropped.
  if (!enabled(kAppLog, Level::error)) return;
  error(kAppLog, "PANIC in thread '{}': {} (log: {})", thread_name, description, log_file_path().string());
}

namespace {
std::terminate_handler g_previous_terminate = nullptr;
// Shared by both handlers so that one fault gives one report: the abort that ends on_terminate
// raises SIGABRT, which enters on_fatal_signal and finds the flag set.
std::atomic<bool> g_fatal_reported{false};

void on_terminate() {
  if (!g_fatal_reported.exchange(true)) {
    // Null when std::terminate was called with no exception in flight.
    auto e = std::current_exception();
    log_panic(thread::current_name_or_unnamed(), panic::describe(e, std::source_location::current()));
  }
  // The standard report follows on standard error.
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there was no previous handler or it returned; a terminate handler must not
  // return.
  std::abort();
}

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void on_fatal_signal(int sig) {
  if (!g_fatal_reported.exchange(true)) {
    auto where = std::source_location::current();
    log_panic(thread::current_name_or_unnamed(),
              fmt::format("panicked at {}:\nfatal signal {} ({})", panic::location_text(where), sig, strsignal(sig)));
  }
  // SA_RESETHAND restored the default action: re-raise for the default report and status.
  ::raise(sig);
}

void install_fault_hooks() {
  panic::set_hook(&log_panic);
  g_previous_terminate = std::set_terminate(&on_terminate);
  // Static, since the kernel keeps using this memory after the function returns. sigaltstack
  // applies only to the thread that calls it.
  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  sigaltstack(&ss, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = &on_fatal_signal;
    // SA_ONSTACK uses the alternate stack where one is set, so a stack overflow can still be
    // reported. SA_NODEFER leaves the signal unblocked, so the raise in the handler acts at once.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------- set-up

void setup_logging() {
  // Later calls do nothing, and a call made at the same time waits until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    // 1-2: colour flag and the filter of standard output.
    auto no_color = env::get_utf8("NO_COLOR");
    // An empty NO_COLOR counts as unset, so only a non-empty value turns colour off.
    bool colour = !(no_color && !no_color->empty());
    auto filter = LevelFilter::from_env();
    // 3-4: folder, and last run's file moved aside. Failures are ignored.
    auto path = log_file_path();
    // The error_code overloads do not throw, so a first run with no file to rename carries on.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::rename(path, path.parent_path() / "kiv-connect.old.log", ec);
    // 5-6: the file output, left out for the whole run when the file cannot be opened.
    auto* f = new Facility;
    f->filter = std::move(filter);
    f->out = std::make_shared<StdoutSink>(colour);
    // Must follow the rename: open_log truncates, and would otherwise erase the last run's lines.
    int fd = open_log(path);
    if (fd >= 0) f->file = std::make_shared<FileSink>(std::make_unique<LogFileWriter>(path, fd));
    // 7: install; never torn down, so lines logged while the process exits still have a home.
    g_facility.store(f, std::memory_order_release);
    // 8: the fault hook, chained before the handlers in place.
    install_fault_hooks();
    // 9: the first line.
    info(kAppLog, "Kiv Connect {} starting ({} {})", build::kVersion, "linux", "x86_64");
  });
}

}  // namespace kiv::log
