#pragma once
// Runs a program of the shell (the test host or the agent) under an Xvfb of its own and collects its
// report lines.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/strict_json.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

struct HostRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::vector<json::Json>> reports;
  bool has_line(const std::string& line) const;
  // The first report of that name (null when there was none).
  json::Json report(const std::string& name) const;
};

HostRun run_shell_host(const std::string& page, std::map<std::string, std::optional<std::string>> env = {},
                       std::chrono::seconds timeout = std::chrono::seconds(90));

}  // namespace kiv::test
