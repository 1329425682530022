// The file channel's message reader: what it reads writes out and reads back the same.
#include "fuzz/fuzz_check.hpp"
#include "host_session/file_transfer_message.hpp"

using namespace kiv::host_session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = read_file_transfer_message(kiv::fuzz::bytes(data, size));
  if (!m) return 0;
  auto w = write_file_transfer_message(m.value());
  auto m2 = read_file_transfer_message(w);
  FUZZ_CHECK(m2.ok());
  FUZZ_CHECK(write_file_transfer_message(m2.value()) == w);
  return 0;
}
