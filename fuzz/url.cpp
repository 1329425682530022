// The browser-style URL parser: any text parses or is refused without fault, and a parsed URL's serialisation
// parses again to the same serialisation (a browser's href is stable).
#include "common/url.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto u = url::parse(fuzz::bytes(data, size));
  if (!u) return 0;
  auto href = u->href();
  auto again = url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->scheme == u->scheme);
  return 0;
}
