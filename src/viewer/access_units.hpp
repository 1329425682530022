#pragma once
// The RTP -> access-unit step of the viewer: H.264 packets (RFC 6184: single NAL units, STAP-A, FU-A) put back
// in sequence order and joined into Annex-B access units. Pure: no clock, no I/O, fed one packet at a time.
//
// A unit is complete when every packet from the first of its timestamp up to the one with the marker bit (or
// up to the packet before the next timestamp) is there. Units come out in sequence order only: a later unit
// that is complete waits for a missing packet before it. The gap is given up once the packets held behind it
// span the lateness window (in packets), or once a later unit is complete and the newest timestamp held is the
// reorder wait past the gap's; the builder then skips to the next unit that can start cleanly and counts every
// packet it gave up (missing or discarded), reported with the next unit. The window bounds waiting, not size: a
// unit whose packets are all there in order is kept whole up to kWholeUnitWindows windows.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kiv::viewer {

struct AccessUnit {
  std::vector<std::uint8_t> data;  // NAL units, each after a 00 00 00 01 start code
  std::uint32_t timestamp = 0;
  // Packets given up since the previous unit: the picture may refer to something that never arrived.
  std::uint64_t dropped = 0;
  bool keyframe = false;  // holds an IDR slice
};

class AccessUnitBuilder {
 public:
  // A unit in order of more than this many windows of packets is given up (the memory one unit may hold).
  static constexpr std::size_t kWholeUnitWindows = 8;
  // How far past a gap (in time of the RTP clock) a complete later unit goes before the gap is given up.
  static constexpr std::uint32_t kReorderWaitMs = 50;

  // `window`: packets held at most while waiting for a missing one; `clock_rate`: of the RTP timestamps.
  explicit AccessUnitBuilder(std::size_t window = 512, std::uint32_t clock_rate = 90000);

  void push(std::uint16_t sequence_number, std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload);
  // The next complete unit in order, or nullopt until more packets arrive.
  std::optional<AccessUnit> pop();

  // Packets given up in all (also those already reported with a unit).
  std::uint64_t total_dropped() const { return total_dropped_; }
  std::size_t held() const { return packets_.size(); }
  std::uint32_t clock_rate() const { return clock_rate_; }

 private:
  struct Packet {
    std::uint32_t timestamp;
    bool marker;
    std::vector<std::uint8_t> payload;
  };
  // Whether a unit may begin with this packet (not the middle or end of a fragmented NAL unit).
  using PacketMap = std::map<std::int64_t, Packet>;
  static bool can_start(const Packet& p);
  // Gives up the head number (counted), the packet too when it is held.
  void drop_head(bool present);
  // Moves the head to the first held unit that is known to start cleanly and is complete; false when none.
  bool skip_to_complete_unit();
  // The last packet of the unit starting at `start`, nullopt while a packet of it is missing.
  std::optional<PacketMap::iterator> unit_end(PacketMap::iterator start);
  // Whether the missing packets at or after the head have been waited for long enough.
  bool reorder_wait_over() const;

  std::size_t window_;
  std::uint32_t clock_rate_;
  PacketMap packets_;                 // by extended sequence number
  std::optional<std::int64_t> head_;  // the next number a unit is taken from
  std::int64_t highest_ = 0;
  std::uint32_t newest_ts_ = 0;  // the latest timestamp held or passed
  std::uint32_t reorder_wait_ticks_;
  std::uint64_t dropped_ = 0, total_dropped_ = 0;
  // After a give-up the head must be a clean start: a timestamp other than the last packet passed, or that
  // packet ended its unit.
  bool resync_ = false;
  std::optional<std::uint32_t> last_ts_;
  bool last_marker_ = false;
};

// Appends the NAL units of one RTP payload to `out` in Annex-B form. `fu_open` carries an FU-A NAL unit across
// packets. False for a payload that does not parse (a truncated aggregate, a fragment without its start, a
// reserved type); `out` may then hold part of it. Sets `idr` when an IDR slice was seen.
bool depacketize_h264(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out, bool& fu_open, bool& idr);

}  // namespace kiv::viewer
