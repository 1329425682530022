#pragma once
// The process-wide logging facility: standard output (coloured unless NO_COLOR) and the size-limited log file,
// both behind the level filter of KIV_LOG, with targets "kiv_zuvu_agent" and "kiv_zuvu_agent::<module>".
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

inline constexpr std::string_view kMain = "kiv_zuvu_agent";
inline constexpr std::string_view kAppLog = "kiv_zuvu_agent::app_log";
inline constexpr std::uint64_t kLogFileLimit = 5'242'880;
inline constexpr const char* kFilterVariable = "KIV_LOG";

// The log folder by the environment rule; reads the environment at each call and creates nothing.
std::filesystem::path log_directory();
// log_directory() / "kiv-connect.log".
std::filesystem::path log_file_path();

// Comma-separated directives: a bare level, or target=level for the targets beginning with that name.
class LevelFilter {
 public:
  static std::optional<LevelFilter> parse(std::string_view text);
  static LevelFilter default_filter();
  // The environment's filter when valid, else the default.
  static LevelFilter from_env();
  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const { return level >= level_for(target) && level != Level::off; }

 private:
  Level base_ = Level::error;  // for targets that no directive names
  std::vector<std::pair<std::string, Level>> directives_;
};

// The log file output: empties the file and starts again when the next line would pass kLogFileLimit.
class LogFileWriter {
 public:
  LogFileWriter(std::filesystem::path path, int fd);
  ~LogFileWriter();
  // Always reports the whole line as written, whatever happened to it.
  std::size_t write(std::string_view line);
  std::uint64_t written() const;

 private:
  struct Impl;
  Impl* impl_;
};

// Set-up once per process, before the first line: colour flag, filter, folder, the move to
// "kiv-connect.old.log", the file, both outputs, the fault hook, and the first line.
void setup_logging();

bool enabled(std::string_view target, Level level);
// The filter's level for the target (warn before set-up), for libraries that filter their own messages first.
Level level_for(std::string_view target);
void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void log(std::string_view target, Level level, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::trace, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::debug, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::info, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::warn, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::error, f, std::forward<A>(a)...);
}

// The fault hook: ERROR "PANIC in thread '{}': {} (log: {})" under kiv_zuvu_agent::app_log.
void log_panic(const std::string& thread_name, const std::string& description);

}  // namespace kiv::log
