// The signing path: any text gives a path or itself back without fault; for a URL of a web scheme the path is
// what a browser puts on the wire (printable ASCII, no fragment) and reads back as itself.
#include <string>

#include "app_sign/signing_path.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::bytes(data, size);
  auto parsed = app_sign::parse_url_path(in);
  auto path = app_sign::signing_path_of(in);
  if (!parsed) {
    FUZZ_CHECK(path == in);
    return 0;
  }
  FUZZ_CHECK(!parsed->query || parsed->query->find('#') == std::string::npos);
  const std::string& s = parsed->scheme;
  if (s != "https" && s != "http" && s != "wss" && s != "ws") return 0;
  FUZZ_CHECK(path.starts_with("/"));
  for (char c : path) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '#');
  // The wire form is already normal: read again under a plain host it stays the same.
  FUZZ_CHECK(app_sign::signing_path_of("https://h" + path) == path);
  return 0;
}
