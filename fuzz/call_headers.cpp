// The raw-body call headers from arbitrary input: one "name:value" per line, then the rules the push commands
// apply (present, visible ASCII, unsigned decimal) and the frame length of the two sides.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "call/raw_request.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kiv::call::Headers headers;
  while (!in.empty()) {
    auto nl = in.find('\n');
    auto line = in.substr(0, nl);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  std::optional<std::uint64_t> sides[2];
  const char* names[2] = {"x-width", "x-height"};
  for (int i = 0; i < 2; ++i) {
    auto v = kiv::call::header_value(headers, names[i]);
    if (!v) continue;
    sides[i] = kiv::call::parse_decimal(*v);
    // A parsed number prints back as the digits it was read from, without sign and leading zeros.
    if (sides[i]) {
      std::string_view digits = *v;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      FUZZ_CHECK(std::to_string(*sides[i]) == digits);
    }
  }
  if (sides[0] && sides[1]) {
    auto n = kiv::call::i420_frame_bytes(*sides[0], *sides[1]);
    if (n && *sides[0] > 0 && *sides[1] > 0) FUZZ_CHECK(*n >= *sides[0] / 2);
    if (kiv::call::is_encodable_size(*sides[0], *sides[1])) FUZZ_CHECK(n && *n <= 1920u * 1080u * 3u / 2u);
  }
  return 0;
}
