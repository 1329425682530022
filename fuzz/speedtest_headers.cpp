// The speed test's server record from arbitrary response headers: one "name:value" per line of the input; no
// field is ever present and empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "speedtest/speedtest.hpp"
#include "speedtest/speedtest_math.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> headers;
  while (!in.empty()) {
    auto nl = in.find('\n');
    auto line = in.substr(0, nl);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  auto server = kiv::speedtest::server_from_headers(headers);
  // An empty value counts as absent, for every field.
  for (const auto* f : {&server.ip, &server.city, &server.country, &server.colo, &server.asn})
    FUZZ_CHECK(!*f || !(*f)->empty());
  // Whatever was taken must serialise.
  (void)kiv::json::dump(kiv::speedtest::to_json(server));
  return 0;
}
