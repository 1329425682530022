// The translation service's answer reader on arbitrary bodies: it gives a translation or an error text, and
// never throws or crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "translation/translate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = kiv::translation::read_answer(body);
  if (r) (void)r->size();
  // The argument checks and the encoder read the same untrusted bytes.
  (void)kiv::translation::valid_text(body);
  (void)kiv::translation::valid_language_code(body);
  (void)kiv::translation::form_encode(body);
  return 0;
}
