// The page's frame acks ("<generation>:<slot>") as the program reads them, and the ring and frame shapes the
// extension checks: an accepted ack prints back to the same text, and no accepted shape lets a slot reach past
// the file.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "src/shell/frame_ring_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fr = kiv::shell::frame_ring;
  auto text = kiv::fuzz::bytes(data, size);
  if (auto ack = fr::parse_ack(text)) {
    auto again = std::to_string(ack->generation) + ":" + std::to_string(ack->slot);
    // Leading zeros are the one spelling that differs.
    if (text.find(":0") == std::string_view::npos && text.rfind("0", 0) != 0) FUZZ_CHECK(again == text);
  }
  if (size >= 24) {
    std::uint32_t count = 0, slot = 0;
    std::uint64_t slot_size = 0, file = 0, length = 0;
    std::memcpy(&count, data, 4);
    std::memcpy(&slot, data + 4, 4);
    std::memcpy(&slot_size, data + 8, 8);
    std::memcpy(&file, data + 16, 8);
    length = slot_size - (data[0] & 3);
    if (fr::layout_ok(count, slot_size, file) && fr::frame_ok(count, slot_size, slot, length)) {
      // The last byte read lies inside the file.
      FUZZ_CHECK(std::uint64_t(slot) * slot_size + length <= file);
    }
  }
  return 0;
}
