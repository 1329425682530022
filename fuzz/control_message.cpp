// The control channel's message reader: a message read is written, and what is written reads back and writes
// out the same again.
#include "fuzz/fuzz_check.hpp"
#include "host_session/control_channel.hpp"

using namespace kiv::host_session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = read_control_message(kiv::fuzz::bytes(data, size));
  if (!m) return 0;
  auto w = write_control_message(m.value());
  if (!w) return 0;  // a message the host only reads, never writes
  auto m2 = read_control_message(w.value());
  FUZZ_CHECK(m2.ok());
  auto w2 = write_control_message(m2.value());
  FUZZ_CHECK(w2.ok() && w2.value() == w.value());
  return 0;
}
