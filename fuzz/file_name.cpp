// The received-file name neutraliser: for any offered name, a name that stays in the folder and says nothing
// it does not show.
#include "common/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "host_session/file_name.hpp"

using namespace kiv;

namespace {

// The code points the name may not hold: separators and reserved characters, controls, direction marks.
bool forbidden(char32_t cp) {
  switch (cp) {
    case '/':
    case '\\':
    case '*':
    case ':':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
             (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  }
}

// Decodes valid UTF-8 (checked before) one scalar value at a time.
template <class F>
void for_each_scalar(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::bytes(data, size);
  auto name = host_session::sanitize_file_name(in);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.size() <= 200);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(text::is_valid_utf8(name));
  for_each_scalar(name, [](char32_t cp) { FUZZ_CHECK(!forbidden(cp)); });
  // A neutral name stays as it is.
  FUZZ_CHECK(host_session::sanitize_file_name(name) == name);
  // A short valid name without anything to replace is kept whole.
  if (in.size() <= 200 && text::is_valid_utf8(in) && in != "." && in != ".." && !in.empty()) {
    bool clean = true;
    for_each_scalar(in, [&](char32_t cp) { clean = clean && !forbidden(cp); });
    if (clean) FUZZ_CHECK(name == in);
  }
  return 0;
}
