#pragma once
// Fake outside programs: small shell scripts in a folder of their own, put on PATH by the test.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace kiv::pdf_tools::testing {

namespace fs = std::filesystem;

inline fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body, bool exec = true) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  test::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), exec ? 0755 : 0644);
  return p;
}

// No folder of that prefix is left in `dir`.
inline int work_folders_in(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("kiv-pdf-", 0) == 0) ++n;
  return n;
}

}  // namespace kiv::pdf_tools::testing
