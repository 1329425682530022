#pragma once
// Puts the test host (tests/whatsapp/test-host.mjs) into a resource folder as the bridge looks for it:
// wa-host/host.mjs, and wa-host/node linked to the system's Node.js.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_support.hpp"

namespace kiv::test {

inline fs::path test_host_script() { return source_dir() / "tests/whatsapp/test-host.mjs"; }

inline fs::path node_on_path() {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path p = fs::path(path.substr(start, end - start)) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return "/usr/bin/node";
}

// Only the script when `with_runtime` is false.
inline void install_test_host(const fs::path& resources, bool with_runtime = true) {
  fs::create_directories(resources / "wa-host");
  fs::copy_file(test_host_script(), resources / "wa-host/host.mjs");
  if (with_runtime) fs::create_symlink(node_on_path(), resources / "wa-host/node");
}

}  // namespace kiv::test
