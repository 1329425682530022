#pragma once
// What the fuzz targets share: a property check that stops the run with the failed condition (libFuzzer then
// keeps the input), and the switch for properties whose mends are still open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kiv::fuzz {

[[noreturn]] inline void property_failed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, cond);
  std::abort();
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Properties whose faults are known and being mended elsewhere are checked only when KIV_FUZZ_OPEN names them
// (or says "all"), so that the fuzzing in CI keeps hunting for new faults meanwhile. Each such fault has its
// input in fuzz/regressions/ and a line in fuzz/regressions/OPEN.
inline bool check_open(const char* fault) {
  const char* v = std::getenv("KIV_FUZZ_OPEN");
  if (!v) return false;
  std::string_view list(v);
  if (list == "all") return true;
  std::string_view want(fault);
  for (std::size_t start = 0; start <= list.size();) {
    auto comma = list.find(',', start);
    auto item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item == want) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace kiv::fuzz

#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : ::kiv::fuzz::property_failed(#cond, __FILE__, __LINE__))
