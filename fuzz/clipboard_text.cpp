// The clipboard text a page is given from another program's selection bytes: always valid UTF-8 of the size
// it reports, null exactly when empty or over the limit, and valid UTF-8 passes unchanged.
#include "common/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "shell/clipboard.hpp"

using namespace kiv::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(kiv::fuzz::bytes(data, size));
  auto p = clipboard_text_payload(raw);
  FUZZ_CHECK(p["bytes"].is_number_unsigned());
  const auto bytes = p["bytes"].get<std::size_t>();
  if (p["text"].is_null()) {
    FUZZ_CHECK(bytes == 0 || bytes > kClipboardTextMaxBytes);
  } else {
    const auto& text = p["text"].get_ref<const std::string&>();
    FUZZ_CHECK(text.size() == bytes && bytes >= 1 && bytes <= kClipboardTextMaxBytes);
    FUZZ_CHECK(kiv::text::is_valid_utf8(text));
    if (kiv::text::is_valid_utf8(raw)) FUZZ_CHECK(text == raw);
  }
  FUZZ_CHECK(clipboard_text_payload(std::nullopt)["text"].is_null());
  return 0;
}
