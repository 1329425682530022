#include "viewer/access_units.hpp"

#include <iterator>

namespace kiv::viewer {

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kStapA = 24;
constexpr int kFuA = 28;

void add_nal(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t n, bool& idr) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), data, data + n);
  if ((data[0] & 0x1f) == 5) idr = true;
}

}  // namespace

bool depacketize_h264(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out, bool& fu_open, bool& idr) {
  if (p.empty()) return true;  // padding
  const int type = p[0] & 0x1f;
  if (type != kFuA && fu_open) return false;  // the fragmented unit lost its end
  if (type >= 1 && type <= 23) {
    add_nal(out, p.data(), p.size(), idr);
    return true;
  }
  if (type == kStapA) {
    std::size_t i = 1;
    if (i == p.size()) return false;
    while (i < p.size()) {
      if (i + 2 > p.size()) return false;
      const std::size_t n = (static_cast<std::size_t>(p[i]) << 8) | p[i + 1];
      i += 2;
      if (n == 0 || n > p.size() - i) return false;
      add_nal(out, p.data() + i, n, idr);
      i += n;
    }
    return true;
  }
  if (type == kFuA) {
    if (p.size() < 3) return false;
    const bool start = p[1] & 0x80, end = p[1] & 0x40;
    if (start == fu_open) return false;  // a start inside a unit, or a piece without its start
    if (start) {
      const std::uint8_t header = static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
      add_nal(out, &header, 1, idr);
      fu_open = true;
    }
    out.insert(out.end(), p.begin() + 2, p.end());
    if (end) fu_open = false;
    return true;
  }
  return false;  // STAP-B, MTAP, FU-B and reserved types are not used with packetization mode 1
}

AccessUnitBuilder::AccessUnitBuilder(std::size_t window, std::uint32_t clock_rate)
    : window_(window == 0 ? 1 : window),
      clock_rate_(clock_rate),
      reorder_wait_ticks_(static_cast<std::uint32_t>(std::uint64_t{clock_rate} * kReorderWaitMs / 1000)) {}

bool AccessUnitBuilder::can_start(const Packet& p) {
  if (p.payload.empty()) return false;
  const int type = p.payload[0] & 0x1f;
  if (type == kFuA) return p.payload.size() >= 2 && (p.payload[1] & 0x80);
  return (type >= 1 && type <= 23) || type == kStapA;
}

void AccessUnitBuilder::push(std::uint16_t seq, std::uint32_t timestamp, bool marker,
                             std::span<const std::uint8_t> payload) {
  std::int64_t ext;
  if (!head_) {
    ext = (std::int64_t{1} << 32) + seq;
    head_ = ext;
    highest_ = ext;
  } else {
    const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(highest_)));
    ext = highest_ + diff;
  }
  // Behind the head: a duplicate, or a packet that the builder already gave up.
  if (ext < *head_ || packets_.count(ext)) return;
  if (ext > highest_) highest_ = ext;
  if (packets_.empty() || static_cast<std::int32_t>(timestamp - newest_ts_) > 0) newest_ts_ = timestamp;
  packets_.emplace(ext, Packet{timestamp, marker, std::vector<std::uint8_t>(payload.begin(), payload.end())});
  // Beyond the window: give up the oldest numbers, held or not. Packets all there in order from the head wait
  // for nothing: they are held up to the larger bound, so that a large unit comes out whole.
  const bool in_order = packets_.size() == static_cast<std::size_t>(highest_ - *head_ + 1);
  const std::size_t limit = in_order ? window_ * kWholeUnitWindows : window_;
  const std::int64_t min_head = highest_ - static_cast<std::int64_t>(limit) + 1;
  while (*head_ < min_head) {
    auto first = packets_.begin();
    if (first != packets_.end() && first->first == *head_) {
      drop_head(true);
    } else {
      const std::int64_t to = first != packets_.end() && first->first < min_head ? first->first : min_head;
      dropped_ += static_cast<std::uint64_t>(to - *head_);
      total_dropped_ += static_cast<std::uint64_t>(to - *head_);
      head_ = to;
      resync_ = true;
    }
  }
}

void AccessUnitBuilder::drop_head(bool present) {
  if (present) {
    auto it = packets_.find(*head_);
    if (it != packets_.end()) {
      last_ts_ = it->second.timestamp;
      last_marker_ = it->second.marker;
      packets_.erase(it);
    }
  }
  ++*head_;
  ++dropped_;
  ++total_dropped_;
  resync_ = true;
}

bool AccessUnitBuilder::skip_to_complete_unit() {
  // The first held unit whose start is known (the packet before it is held and ends the unit before) and whose
  // packets are all held up to its marker or the next timestamp.
  // Behind a gap the start is taken on trust when the packet can begin a unit and its timestamp differs
  // from the last one known before the gap (a picture of several slices may then decode with an error, which
  // asks for a key frame).
  for (auto it = packets_.begin(); it != packets_.end(); ++it) {
    if (it->first == *head_) continue;
    if (!can_start(it->second)) continue;
    if (it != packets_.begin() && std::prev(it)->first == it->first - 1) {
      const auto& prev = std::prev(it)->second;
      if (!(prev.marker || prev.timestamp != it->second.timestamp)) continue;
    } else {
      const std::optional<std::uint32_t> before =
          it != packets_.begin() ? std::optional(std::prev(it)->second.timestamp) : last_ts_;
      if (before && *before == it->second.timestamp) continue;
    }
    if (!unit_end(it)) continue;
    while (*head_ < it->first) drop_head(packets_.count(*head_) > 0);
    resync_ = false;
    return true;
  }
  return false;
}

std::optional<AccessUnitBuilder::PacketMap::iterator> AccessUnitBuilder::unit_end(PacketMap::iterator start) {
  const std::uint32_t ts = start->second.timestamp;
  for (auto it = start;;) {
    if (it->second.marker) return it;
    auto next = std::next(it);
    if (next == packets_.end() || next->first != it->first + 1) return std::nullopt;
    if (next->second.timestamp != ts) return it;
    it = next;
  }
}

bool AccessUnitBuilder::reorder_wait_over() const {
  // Measured from the unit at the head, or from the last one passed when the head packet itself is missing.
  auto head = packets_.find(*head_);
  std::optional<std::uint32_t> from = head != packets_.end() ? std::optional(head->second.timestamp) : last_ts_;
  if (!from) from = packets_.begin()->second.timestamp;
  const auto waited = static_cast<std::int32_t>(newest_ts_ - *from);
  return waited >= static_cast<std::int32_t>(reorder_wait_ticks_);
}

std::optional<AccessUnit> AccessUnitBuilder::pop() {
  while (head_ && !packets_.empty()) {
    auto it = packets_.find(*head_);
    if (it == packets_.end()) {
      // A gap at the head: a late packet (reordered, or resent after a loss) may still come. Once a complete later
      // unit is held and the stream has gone on past the reorder wait, it is not coming: go on from that unit.
      if (!reorder_wait_over() || !skip_to_complete_unit()) return std::nullopt;
      continue;
    }
    if (resync_) {
      // After a give-up only a clean start may begin a unit: not the rest of the unit that lost packets.
      const bool clean = can_start(it->second) && (!last_ts_ || last_marker_ || it->second.timestamp != *last_ts_);
      if (!clean) {
        if (!skip_to_complete_unit()) {
          if (!unit_end(it)) return std::nullopt;  // may still turn out to be a clean unit of its own
          drop_head(true);
        }
        continue;
      }
      resync_ = false;
    } else if (!can_start(it->second)) {
      drop_head(true);
      continue;
    }
    auto end = unit_end(it);
    if (!end) {
      // Incomplete: given up, like a gap at the head, once the wait is over and a complete later unit is held.
      if (reorder_wait_over() && skip_to_complete_unit()) continue;
      return std::nullopt;
    }
    AccessUnit au;
    au.timestamp = it->second.timestamp;
    bool fu_open = false, good = true;
    const std::int64_t last = (*end)->first;
    for (auto p = it; p != packets_.end() && p->first <= last; ++p)
      if (good && !depacketize_h264(p->second.payload, au.data, fu_open, au.keyframe)) good = false;
    if (fu_open) good = false;
    if (!good) {
      while (*head_ <= last) drop_head(true);
      continue;
    }
    last_ts_ = (*end)->second.timestamp;
    last_marker_ = (*end)->second.marker;
    packets_.erase(it, std::next(*end));
    head_ = last + 1;
    if (au.data.empty()) continue;  // padding only
    au.dropped = dropped_;
    dropped_ = 0;
    return au;
  }
  return std::nullopt;
}

}  // namespace kiv::viewer
