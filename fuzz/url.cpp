// The browser-style URL parser: any text parses or is refused without fault, and a parsed URL's serialisation
// parses again to the same serialisation (a browser's href is stable); no host holds a control character.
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
  // A host never holds a control character or a blank.
  if (u->host)
    for (unsigned char c : *u->host) FUZZ_CHECK(c > 0x20 && c != 0x7F);
  return 0;
}
