// The viewer's RTP -> access-unit step on arbitrary packets: each record of the input is a 2-byte sequence
// number, a 4-byte timestamp, a marker byte, a 2-byte payload length and the payload. The builder must never
// read outside its packets, hold more than its bound, or hand out a unit that is not Annex-B framed; and when
// nothing is missing it gives nothing up: every number from the first packet's on arrived (in any order),
// within the window and the reorder wait, as single NAL units, means no packet is counted dropped.
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_check.hpp"
#include "viewer/access_units.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kWindow = 64;
  using Builder = kiv::viewer::AccessUnitBuilder;
  Builder builder(kWindow, 90000);
  std::size_t i = 0;
  std::set<std::uint16_t> seqs;
  std::uint16_t first_seq = 0;
  std::uint32_t min_ts = UINT32_MAX, max_ts = 0;
  bool all_single = true;
  while (i + 9 <= size) {
    const std::uint16_t seq = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
    const std::uint32_t ts = std::uint32_t{data[i + 2]} | std::uint32_t{data[i + 3]} << 8 |
                             std::uint32_t{data[i + 4]} << 16 | std::uint32_t{data[i + 5]} << 24;
    const bool marker = data[i + 6] & 1;
    std::size_t len = static_cast<std::size_t>(data[i + 7] | data[i + 8] << 8);
    i += 9;
    if (len > size - i) len = size - i;
    if (seqs.empty()) first_seq = seq;
    seqs.insert(seq);
    if (ts < min_ts) min_ts = ts;
    if (ts > max_ts) max_ts = ts;
    const int type = len > 0 ? data[i] & 0x1f : 0;
    if (type < 1 || type > 23) all_single = false;
    builder.push(seq, ts, marker, {data + i, len});
    i += len;
    FUZZ_CHECK(builder.held() <= kWindow * Builder::kWholeUnitWindows);
    while (auto au = builder.pop())
      FUZZ_CHECK(au->data.size() >= 5 && au->data[0] == 0 && au->data[1] == 0 && au->data[2] == 0 && au->data[3] == 1);
  }
  const bool nothing_missing = !seqs.empty() && *seqs.begin() == first_seq &&
                               static_cast<std::size_t>(*seqs.rbegin() - first_seq) + 1 == seqs.size() &&
                               seqs.size() < kWindow;
  if (nothing_missing && all_single && max_ts - min_ts < 90000 * Builder::kReorderWaitMs / 1000)
    FUZZ_CHECK(builder.total_dropped() == 0);
  return 0;
}
