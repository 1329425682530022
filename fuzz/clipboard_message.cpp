// The clipboard channel's message reader: what it reads writes out and reads back the same.
#include "fuzz/fuzz_check.hpp"
#include "host_session/clipboard_sync.hpp"

using namespace kiv::host_session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = read_clipboard_message(kiv::fuzz::bytes(data, size));
  if (!m) return 0;
  auto w = write_clipboard_message(m.value());
  FUZZ_CHECK(w.ok());
  auto m2 = read_clipboard_message(w.value());
  FUZZ_CHECK(m2.ok());
  auto w2 = write_clipboard_message(m2.value());
  FUZZ_CHECK(w2.ok() && w2.value() == w.value());
  return 0;
}
