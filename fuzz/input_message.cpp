// The input channel's message reader: any text is read or refused without fault.
#include "fuzz/fuzz_check.hpp"
#include "input/input_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = kiv::input::read_input_message(kiv::fuzz::bytes(data, size));
  (void)m;
  return 0;
}
