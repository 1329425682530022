/*
 * Runs the shell host as a child process on a virtual display and sorts its REPORT output lines by
 * name into a HostRun.
 */
#include "shell_harness.hpp"

#include <cstdlib>
#include <sstream>

namespace kiv::test {

// A line matches when it merely contains the text, so "READY" also finds "READY-EVENT".
bool HostRun::has_line(const std::string& line) const {
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (l == line || l.find(line) != std::string::npos) return true;
  return false;
}

json::Json HostRun::report(const std::string& name) const {
  auto it = reports.find(name);
  if (it == reports.end() || it->second.empty()) return nullptr;
  return it->second.front();
}

HostRun run_shell_host(const std::string& page, std::map<std::string, std::optional<std::string>> env,
                       std::chrono::seconds timeout) {
  // Static, so every run in this test process shares one display.
  static Xvfb xvfb("1280x800x24");
  TempDir home;
  const char* host = std::getenv("KIV_SHELL_TEST_HOST");
  // emplace keeps an existing key, so values passed by the caller win over these defaults.
  env.emplace("DISPLAY", xvfb.display());
  env.emplace("HOME", home.path().string());
  env.emplace("XDG_CONFIG_HOME", std::nullopt);
  env.emplace("XDG_DATA_HOME", std::nullopt);
  env.emplace("XDG_STATE_HOME", std::nullopt);
  env.emplace("XDG_CACHE_HOME", std::nullopt);
  env.emplace("NO_COLOR", "1");
  env.emplace("KIV_TEST_PAGE", page);
  auto r = run_process({host ? host : "kiv_shell_test_host"}, env, home.path(), timeout);
  HostRun run;
  run.exit_code = r.exit_code;
  run.out = r.out;
  run.err = r.err;
  std::istringstream in(r.out);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("REPORT ", 0) != 0) continue;
    // The name ends at the first space after the prefix: "REPORT a 1" gives sp = 8, name "a" and
    // JSON "1".
    auto sp = l.find(' ', 7);
    if (sp == std::string::npos) continue;
    auto v = json::parse(l.substr(sp + 1));
    // Repeated names append in output order, which report() relies on to return the first.
    run.reports[l.substr(7, sp - 7)].push_back(v ? *v : json::Json("unparsable"));
  }
  return run;
}

}  // namespace kiv::test
