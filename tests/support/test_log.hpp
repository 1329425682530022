#pragma once
// The agent's log of this test process, in a folder of its own.
#include <filesystem>
#include <string>

#include "app_log/app_log.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

inline const std::filesystem::path& agent_log_file() {
  static const std::filesystem::path path = [] {
    static TempDir dir;
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    log::setup_logging();
    return log::log_file_path();
  }();
  return path;
}
inline std::size_t log_mark() { return read_file(agent_log_file()).size(); }
inline std::string log_since(std::size_t mark) { return read_file(agent_log_file()).substr(mark); }

}  // namespace kiv::test
