// Strict JSON reading: either a refusal or a value that writes out and reads back as the same value.
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::bytes(data, size);
  auto strict = json::parse(text, json::Duplicates::reject);
  auto lenient = json::parse(text, json::Duplicates::keep_last);
  // Refusing duplicates only ever refuses more.
  if (strict) {
    FUZZ_CHECK(lenient.ok());
    FUZZ_CHECK(strict.value() == lenient.value());
  }
  bool nul = text.find('\0') != std::string_view::npos;
  if (nul) FUZZ_CHECK(!lenient.ok());
  if (!lenient) return 0;
  // Accepted text is UTF-8 (what follows a NUL is not read at all, the open fault above), and what is written
  // reads back to the same value.
  if (!nul) FUZZ_CHECK(text::is_valid_utf8(text));
  auto written = json::dump(lenient.value());
  auto again = json::parse(written, json::Duplicates::reject);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value() == lenient.value());
  FUZZ_CHECK(json::dump(again.value()) == written);
  return 0;
}
