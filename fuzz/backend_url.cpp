// The backend-URL normaliser: any text gives a URL of HTTPS (or of HTTP for the loopback host) without fault,
// normalising a normalised URL changes nothing, and the result is the URL parser's own serialisation of it (so
// that every reader of it sees the same host).
#include <string>

#include "agent/state/agent_config.hpp"
#include "common/url.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::bytes(data, size);
  constexpr std::string_view kFallback = "https://fallback.example";
  auto once = agent::normalize_backend_url(in, kFallback);
  FUZZ_CHECK(once.starts_with("https://") || once.starts_with("http://"));
  FUZZ_CHECK(!once.ends_with("/"));
  FUZZ_CHECK(agent::normalize_backend_url(once, kFallback) == once);
  auto parsed = url::parse(once);
  FUZZ_CHECK(parsed && parsed->host);
  auto href = parsed->href();
  while (href.ends_with('/')) href.pop_back();
  FUZZ_CHECK(href == once);
  return 0;
}
