// The viewer's RTP -> access-unit step on arbitrary packets: each record of the input is a 2-byte sequence
// number, a 4-byte timestamp, a marker byte, a 2-byte payload length and the payload. The builder must never
// read outside its packets, hold more than its window, or hand out a unit that is not Annex-B framed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "viewer/access_units.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiv::viewer::AccessUnitBuilder builder(64, 90000);
  std::size_t i = 0;
  while (i + 9 <= size) {
    const std::uint16_t seq = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
    const std::uint32_t ts = std::uint32_t{data[i + 2]} | std::uint32_t{data[i + 3]} << 8 |
                             std::uint32_t{data[i + 4]} << 16 | std::uint32_t{data[i + 5]} << 24;
    const bool marker = data[i + 6] & 1;
    std::size_t len = static_cast<std::size_t>(data[i + 7] | data[i + 8] << 8);
    i += 9;
    if (len > size - i) len = size - i;
    builder.push(seq, ts, marker, {data + i, len});
    i += len;
    if (builder.held() > 64) std::abort();
    while (auto au = builder.pop()) {
      if (au->data.size() < 5 || au->data[0] != 0 || au->data[1] != 0 || au->data[2] != 0 || au->data[3] != 1)
        std::abort();
    }
  }
  return 0;
}
