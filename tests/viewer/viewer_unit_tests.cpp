// The viewer's pure steps: RTP -> access units (order, fragments, aggregates, gaps, the lateness window and
// its drop count), the frame packet (layout, sizes without overflow, refused sizes), the sequence counters,
// the refusal of oversized pictures, and when a decoded picture is shown (the playout schedule).
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "support/block_on.hpp"
#include "support/test_log.hpp"
#include "viewer/access_units.hpp"
#include "viewer/frame_packet.hpp"
#include "viewer/playout.hpp"
#include "viewer/viewer.hpp"

using namespace kiv;
using namespace kiv::viewer;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One RTP packet cut down to the four values that run() passes to AccessUnitBuilder::push. No RTP
// header is built, so a case can pick sequence numbers and timestamps freely to stage gaps,
// repeats and wraps.
struct Pkt {
  std::uint16_t seq;
  std::uint32_t ts;
  bool marker;
  Bytes payload;
};

// A whole NAL unit in one packet: the type sits in the low five bits of the first byte, under the
// 0x60 bits. single(1, 2) gives 61 02 02, a non-IDR slice, and type 5 gives 65, an IDR slice.
Bytes single(std::uint8_t type, std::uint8_t fill) { return {static_cast<std::uint8_t>(0x60 | type), fill, fill}; }
// One FU-A fragment. 0x7c is 0x60 with type 28; the second byte holds the start bit, the end bit
// and the type of the unit being split, so fu(5, true, false, 1) gives 7c 85 01 01.
Bytes fu(std::uint8_t type, bool start, bool end, std::uint8_t fill) {
  return {0x7c, static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type), fill, fill};
}
// The expected output form: a four-byte start code ahead of each NAL unit, the first one included.
Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Out {
  std::uint32_t ts;
  // The count handed out with this unit, as opposed to the builder's running total_dropped().
  std::uint64_t dropped;
  Bytes data;
  bool keyframe;
};

// Pops until empty after each push, because one packet can release several units: when a unit had
// no marker, the first packet of the next timestamp ends it and may complete its own unit too. The
// builder belongs to the caller, so a second run() continues with the same sequence state.
std::vector<Out> run(AccessUnitBuilder& b, const std::vector<Pkt>& pkts) {
  std::vector<Out> out;
  for (const auto& p : pkts) {
    b.push(p.seq, p.ts, p.marker, p.payload);
    while (auto au = b.pop()) out.push_back({au->timestamp, au->dropped, au->data, au->keyframe});
  }
  return out;
}

}  // namespace

TEST(AccessUnits, CasesInOrderReorderedAndLost) {
  struct Case {
    const char* name;
    std::size_t window;
    std::vector<Pkt> pkts;
    std::vector<std::uint32_t> ts;       // timestamps of the units out, in order
    std::vector<std::uint64_t> dropped;  // drop count reported with each
    std::uint64_t total_dropped;
  };
  const Bytes idr = single(5, 9), p1 = single(1, 1), p2 = single(1, 2), p3 = single(1, 3);
  const std::vector<Case> cases = {
      {"one unit per packet", 512, {{10, 1, true, p1}, {11, 2, true, p2}, {12, 3, true, p3}}, {1, 2, 3}, {0, 0, 0}, 0},
      {"across the sequence wrap",
       512,
       {{65534, 1, true, p1}, {65535, 2, true, p2}, {0, 3, true, p3}, {1, 4, true, p1}},
       {1, 2, 3, 4},
       {0, 0, 0, 0},
       0},
      {"reordered fragments of one unit",
       512,
       {{1, 7, false, fu(5, true, false, 1)},
        {3, 7, true, fu(5, false, true, 3)},
        {2, 7, false, fu(5, false, false, 2)}},
       {7},
       {0},
       0},
      {"a unit without marker ends at the next timestamp",
       512,
       {{1, 1, false, p1}, {2, 2, true, p2}},
       {1, 2},
       {0, 0},
       0},
      // 3000 ticks are one picture at 30 per second; the reorder wait is 4500 (50 ms).
      {"a lost single unit is given up once a later unit is complete past the reorder wait",
       512,
       {{10, 3000, true, p1}, {12, 9000, true, p3}},
       {3000, 9000},
       {0, 1},
       1},
      {"a gap is waited for within the reorder wait, then given up",
       512,
       {{10, 3000, true, p1}, {12, 6000, true, p2}, {13, 9000, true, p3}},
       {3000, 6000, 9000},
       {0, 1, 0},
       1},
      {"a late packet of the earlier unit, behind a complete later one",
       512,
       {{100, 1000, false, p1}, {102, 4000, true, p2}, {101, 1000, true, p3}},
       {1000, 4000},
       {0, 0},
       0},
      {"a late first packet of a unit whose later packet came first",
       512,
       {{100, 1000, true, p1}, {102, 4000, true, p2}, {101, 4000, false, p3}, {103, 7000, true, p1}},
       {1000, 4000, 7000},
       {0, 0, 0},
       0},
      {"a late fragment start of a unit whose end came first",
       512,
       {{100, 1000, true, p1},
        {102, 4000, true, fu(5, false, true, 2)},
        {101, 4000, false, fu(5, true, false, 1)},
        {103, 7000, true, p1}},
       {1000, 4000, 7000},
       {0, 0, 0},
       0},
      {"a lost fragment gives up its whole unit",
       512,
       {{10, 3000, true, p1},
        {11, 6000, false, fu(1, true, false, 1)},
        {13, 6000, true, fu(1, false, true, 3)},
        {14, 12000, true, p3}},
       {3000, 12000},
       {0, 3},
       3},
      {"a duplicate is ignored", 512, {{1, 1, true, p1}, {1, 1, true, p1}, {2, 2, true, p2}}, {1, 2}, {0, 0}, 0},
      {"an unparsable payload is dropped and counted",
       512,
       {{1, 1, true, p1}, {2, 2, true, Bytes{0x7e, 1}}, {3, 3, true, p3}},
       {1, 3},
       {0, 1},
       1},
      {"a truncated aggregate is dropped and counted",
       512,
       {{1, 1, true, p1}, {2, 2, true, Bytes{0x78, 0, 9, 0x65}}, {3, 3, true, p3}},
       {1, 3},
       {0, 1},
       1},
      {"beyond the lateness window the gap is given up",
       4,
       {{1, 1, true, p1},
        {3, 2, false, fu(1, false, false, 3)},
        {4, 2, false, fu(1, false, false, 4)},
        {5, 2, false, fu(1, false, false, 5)},
        {6, 2, false, fu(1, false, false, 6)},
        {7, 2, false, fu(1, false, false, 7)},
        {8, 3, true, p3}},
       {1, 3},
       {0, 6},
       6},
      {"joining mid-unit: the fragment tail is dropped",
       512,
       {{5, 1, true, fu(5, false, true, 1)}, {6, 2, true, p2}},
       {2},
       {1},
       1},
  };
  for (const auto& c : cases) {
    AccessUnitBuilder b(c.window, 90000);
    auto out = run(b, c.pkts);
    std::vector<std::uint32_t> ts;
    std::vector<std::uint64_t> dropped;
    for (auto& o : out) {
      ts.push_back(o.ts);
      dropped.push_back(o.dropped);
    }
    EXPECT_EQ(ts, c.ts) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_EQ(b.total_dropped(), c.total_dropped) << c.name;
  }
}

TEST(AccessUnits, LatePacketsJoinTheirUnit) {
  // The unit of two slices whose first slice came last is handed out whole, in sequence order.
  AccessUnitBuilder b;
  const Bytes a = single(1, 1), s1 = single(1, 2), s2 = single(1, 3);
  auto out = run(b, {{100, 1000, true, a}, {102, 4000, true, s2}, {101, 4000, false, s1}, {103, 7000, true, a}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].data, annexb({s1, s2}));
  EXPECT_EQ(out[1].dropped, 0u);
}

TEST(AccessUnits, AUnitLongerThanTheWindowInOrderComesOutWhole) {
  // The window bounds the wait for a missing packet, not the size of a unit whose packets are all there: up to
  // kWholeUnitWindows windows it comes out whole; beyond that it is given up and counted.
  struct Case {
    std::size_t window, packets;
    bool whole;
  };
  for (const Case& c : std::vector<Case>{{512, 600, true},
                                         {256, 2000, true},
                                         {4, 4 * AccessUnitBuilder::kWholeUnitWindows, true},
                                         {4, 4 * AccessUnitBuilder::kWholeUnitWindows + 1, false}}) {
    AccessUnitBuilder b(c.window, 90000);
    std::vector<Pkt> pkts;
    for (std::size_t i = 0; i < c.packets; ++i)
      pkts.push_back({static_cast<std::uint16_t>(1000 + i), 3000, i + 1 == c.packets,
                      fu(5, i == 0, i + 1 == c.packets, static_cast<std::uint8_t>(i))});
    pkts.push_back({static_cast<std::uint16_t>(1000 + c.packets), 6000, true, single(1, 7)});
    auto out = run(b, pkts);
    const std::string name = std::to_string(c.packets) + " packets, window " + std::to_string(c.window);
    if (c.whole) {
      ASSERT_EQ(out.size(), 2u) << name;
      EXPECT_EQ(out[0].ts, 3000u) << name;
      EXPECT_EQ(out[0].data.size(), 5 + 2 * c.packets) << name;
      EXPECT_TRUE(out[0].keyframe) << name;
      EXPECT_EQ(b.total_dropped(), 0u) << name;
    } else {
      ASSERT_EQ(out.size(), 1u) << name;
      EXPECT_EQ(out[0].ts, 6000u) << name;
      EXPECT_EQ(out[0].dropped, c.packets) << name;
    }
    EXPECT_LE(b.held(), c.window * AccessUnitBuilder::kWholeUnitWindows) << name;
  }
}

TEST(AccessUnits, JoinsFragmentsAndAggregatesIntoAnnexB) {
  AccessUnitBuilder b;
  const Bytes sps = {0x67, 0x42, 0x00}, pps = {0x68, 0xce};
  // A STAP-A aggregate: 0x78 is 0x60 with type 24, then each unit follows a two-byte big-endian
  // length, here 3 for the SPS and 2 for the PPS.
  Bytes stap = {0x78, 0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xce};
  // All three packets share timestamp 9 and only the last has the marker, so they must come out as
  // a single unit.
  auto out = run(
      b, {{100, 9, false, stap}, {101, 9, false, fu(5, true, false, 0xaa)}, {102, 9, true, fu(5, false, true, 0xbb)}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].keyframe);
  // The two fragments become one NAL unit: their 7c 85 and 7c 45 bytes disappear, and one header
  // 65 is rebuilt from the upper bits of the first byte and the type in the second.
  EXPECT_EQ(out[0].data, annexb({sps, pps, Bytes{0x65, 0xaa, 0xaa, 0xbb, 0xbb}}));
  // A unit of P slices is no key frame.
  out = run(b, {{103, 10, true, single(1, 4)}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].keyframe);
}

TEST(AccessUnits, DepacketizerRefusesBrokenPayloads) {
  struct Case {
    Bytes payload;
    // fu_open_before says whether an earlier packet left a fragmented unit unfinished. It decides
    // the result for the same bytes: 61 01 is accepted when nothing is open and refused when a
    // fragment is.
    bool fu_open_before, ok;
  };
  const std::vector<Case> cases = {
      {{0x78}, false, false},              // aggregate without units
      {{0x78, 0, 0}, false, false},        // a unit of length 0
      {{0x78, 0, 5, 1, 2}, false, false},  // a unit longer than the payload
      {{0x7c, 0x85}, false, false},        // a fragment without data
      {{0x7c, 0x05, 1}, false, false},     // a middle fragment without its start
      {{0x7c, 0x85, 1}, true, false},      // a start inside an open unit
      {{0x61, 1}, true, false},            // a single unit while a fragment is open
      {{0x79, 0, 1, 1}, false, false},     // STAP-B
      {{0x7d, 0x85, 1}, false, false},     // FU-B
      {{0x61, 1}, false, true},
      {{}, false, true},  // padding
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Bytes out;
    bool open = cases[i].fu_open_before, idr = false;
    EXPECT_EQ(depacketize_h264(cases[i].payload, out, open, idr), cases[i].ok) << "case " << i;
  }
}

// The size is 16 header bytes, a full luma plane and two chroma planes with each side halved and
// rounded up: 1281x721 has 641x361 chroma, 1386419 bytes in all. A side may be 1 to 4096. With
// 0xffffffff, rounding up in 32 bits would wrap to 0, so the limits have to be checked before the
// arithmetic.
TEST(FramePacket, SizesAreCheckedWithoutOverflow) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::size_t> size;
  };
  const std::vector<Case> cases = {
      {1281, 721, 16 + 1281 * 721 + 2 * 641 * 361},
      {1920, 1080, 16 + 1920 * 1080 + 2 * 960 * 540},
      {1, 1, 16 + 1 + 2},
      {4096, 4096, 16 + 4096 * 4096 + 2 * 2048 * 2048},
      {4097, 16, std::nullopt},
      {16, 4097, std::nullopt},
      {0, 16, std::nullopt},
      {0xffffffffu, 0xffffffffu, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_packet_size(c.w, c.h), c.size) << c.w << "x" << c.h;
}

TEST(FramePacket, PacksRowsAndWritesTheHeader) {
  // 3x3 with strides 8 (Y) and 5 (U, V): rows are cut to 3 and 2 bytes.
  Bytes y(8 * 3), u(5 * 2), v(5 * 2);
  // Each byte holds its own offset, plus 100 for U and 200 for V, so the expected packet shows
  // which source bytes were copied: luma rows start at 0, 8 and 16, chroma rows at 100 and 105.
  std::iota(y.begin(), y.end(), 0);
  std::iota(u.begin(), u.end(), 100);
  std::iota(v.begin(), v.end(), 200);
  PictureView pic{3, 3, y.data(), u.data(), v.data(), 8, 5};
  auto p = build_frame_packet(pic, 0x01020304);
  ASSERT_TRUE(p.ok());
  // Width, height, frame number and a reserved zero, four bytes each, little-endian: 0x01020304 is
  // stored as 4, 3, 2, 1. The planes follow without padding, 9 + 4 + 4 bytes.
  Bytes want = {3, 0, 0, 0, 3,  0,  0,  0,  4,   3,   2,   1,   0,   0,   0,   0,  0,
                1, 2, 8, 9, 10, 16, 17, 18, 100, 101, 105, 106, 200, 201, 205, 206};
  EXPECT_EQ(*p, want);
  auto h = read_frame_header(*p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->frame_number, 0x01020304u);
  // Short strides and refused sizes allocate nothing.
  EXPECT_FALSE(build_frame_packet(PictureView{3, 3, y.data(), u.data(), v.data(), 2, 5}, 1).ok());
  // The planes here are far smaller than 5000x2, so the refusal must come before any row is read.
  EXPECT_FALSE(build_frame_packet(PictureView{5000, 2, y.data(), u.data(), v.data(), 8000, 5000}, 1).ok());
}

// Lost is highest minus first plus one minus received, on numbers extended past 16 bits: 10, 12,
// 13 gives 13 - 10 + 1 - 3 = 1. Row two counts as a wrap and row three does not, although its
// forward step is shorter (4196 against 8190), so the decision depends on where the numbers lie,
// not on their distance. Row three would come to -1 and must read 0; with no packets the result is
// 0 as well.
TEST(ViewerCounters, SequenceExtensionAndLoss) {
  struct Case {
    std::vector<std::uint16_t> seqs;
    std::uint64_t first, max, lost;
  };
  const std::vector<Case> cases = {
      {{65534, 65535, 0, 1}, 65534, 65537, 0},
      {{61441, 4095}, 61441, 65536 + 4095, 65536 + 4095 - 61441 + 1 - 2},
      {{61440, 100}, 61440, 61440, 0},  // not a wrap: 100 stays below the highest
      {{10, 12, 13}, 10, 13, 1},
      {{}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ViewerStatsCounters counters;
    SequenceCounter sc;
    for (auto s : c.seqs) sc.count(counters, s, 100);
    EXPECT_EQ(counters.first_seq.load(), c.first);
    EXPECT_EQ(counters.max_seq.load(), c.max);
    EXPECT_EQ(packets_lost(counters), c.lost);
    EXPECT_EQ(counters.packets_received.load(), c.seqs.size());
    // Each packet was counted with 100 bytes and adds 112: the 12 bytes of a fixed RTP header are
    // included.
    EXPECT_EQ(counters.bytes_received.load(), c.seqs.size() * 112);
  }
}

TEST(ViewerFrames, AnOversizedPictureIsDroppedWithOneWarning) {
  auto mark = test::log_mark();
  ViewerSession s;
  Bytes plane(16);
  std::uint32_t frame = 0;
  // 8192 is over the 4096 limit for a side, and the 16-byte plane cannot back such a picture, so
  // it has to be refused before its pixels are touched.
  PictureView huge{8192, 64, plane.data(), plane.data(), plane.data(), 8192, 4096};
  EXPECT_FALSE(publish_picture(s, huge, frame));
  EXPECT_FALSE(publish_picture(s, huge, frame));
  // A refused picture uses up no frame number, so the first legal one below is still frame 1.
  EXPECT_EQ(frame, 0u);
  EXPECT_EQ(s.frame_slot->frame, nullptr);
  EXPECT_EQ(s.counters->frames_decoded.load(), 0u);
  auto log = test::log_since(mark);
  std::size_t n = 0;
  // The first search pins the full text, the later ones only its beginning, so a second warning
  // worded for another size would be counted too.
  for (auto p = log.find("Viewer picture 8192x64 dropped"); p != std::string::npos;
       p = log.find("Viewer picture", p + 1))
    ++n;
  EXPECT_EQ(n, 1u) << log;
  // A legal one goes into the slot as frame 1.
  Bytes y(4 * 2), uv(2);
  EXPECT_TRUE(publish_picture(s, PictureView{4, 2, y.data(), uv.data(), uv.data(), 4, 2}, frame));
  EXPECT_EQ(frame, 1u);
  EXPECT_EQ(s.frame_slot->sequence, 1u);
  EXPECT_EQ(s.frame_slot->frame->size(), 16u + 8 + 2 + 2);
}

TEST(ViewerFrames, NextFrameWaitsIsWokenAndReturnsOnClose) {
  auto registry = std::make_shared<ViewerRegistry>();
  EXPECT_EQ(test::block_on(viewer_next_frame(registry, "nope", 0)).error().text(), "viewer nope not found");
  // A session without a peer is enough for the slot.
  auto s = std::make_shared<ViewerSession>();
  {
    // The guard is confined to this block, so the map is unlocked again before the calls below
    // look up the id.
    auto map = test::block_on(registry->lock());
    (*map)["v"] = s;
  }
  // Before any frame: waits the whole 250 ms and replies empty.
  auto t0 = std::chrono::steady_clock::now();
  auto r = test::block_on(viewer_next_frame(registry, "v", 0));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // Ten milliseconds less than the wait, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
  // A frame published while a call waits wakes it.
  Bytes y(4 * 2), uv(2);
  std::uint32_t frame = 0;
  // Far longer than the 10 s limits below, so an answer within them proves a wake-up and not an
  // expired wait.
  s->timings.next_frame_wait = std::chrono::seconds(30);
  auto fut = std::async(std::launch::async, [&] { return test::block_on(viewer_next_frame(registry, "v", 0)); });
  // Gives the other thread time to start waiting. If the picture came first, the call would return
  // it at once and the wake-up would go unexercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  publish_picture(*s, PictureView{4, 2, y.data(), uv.data(), uv.data(), 4, 2}, frame);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = fut.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(read_frame_header(*got)->frame_number, 1u);
  // "after" equal to the stored number waits; any other number gets the frame at once (also a higher one).
  auto other = test::block_on(viewer_next_frame(registry, "v", 7));
  EXPECT_EQ(read_frame_header(*other)->frame_number, 1u);
  // Setting closed and waking answers a pending call at once, empty.
  auto pending = std::async(std::launch::async, [&] { return test::block_on(viewer_next_frame(registry, "v", 1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The flag is set before the notification: a waiter woken first could still read false and go
  // back to waiting.
  s->closed->store(true);
  s->frame_slot->notifier.notify_all();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto empty = pending.get();
  ASSERT_TRUE(empty.ok());
  // Frame 1 is still in the slot, but the caller already has that number, so closing yields an
  // empty reply and not an error.
  EXPECT_TRUE(empty->empty());
}

namespace {

using Ms = std::chrono::milliseconds;

// One picture: its RTP time (90 kHz) and when it was complete, in ms from the start; then the delay and the due
// time expected (ms from the start).
struct Shown {
  std::uint32_t ts;
  int arrival_ms;
  int delay_ms;
  int due_ms;
};

}  // namespace

TEST(Playout, PicturesAreShownADelayAfterTheLeastTransit) {
  constexpr std::uint32_t k = 90;                       // ticks per ms
  const std::uint32_t wrap = 0xffffffffu - 10 * k + 1;  // 10 ms before the RTP time wraps
  struct Case {
    const char* name;
    std::vector<Shown> pictures;
  } cases[] = {
      {"no delay: at once", {{0, 100, 0, 100}, {3000, 160, 0, 160}, {6000, 170, 0, 170}}},
      // Sent every 33⅓ ms, each 0-60 ms on the way: shown evenly, 60 ms after the least transit (100 ms).
      {"jitter is smoothed out",
       {{0, 100, 60, 160}, {3000, 193, 60, 193}, {6000, 170, 60, 227}, {9000, 200, 60, 260}, {12000, 260, 60, 293}}},
      // A picture that waited for a resend is shown when it comes; the next, already late, follows at once.
      {"a stalled picture is shown when it comes",
       {{0, 100, 60, 160}, {3000, 400, 60, 400}, {6000, 401, 60, 401}, {9000, 220, 60, 260}}},
      {"a shorter transit is taken at once", {{0, 150, 60, 210}, {3000, 133, 60, 193}, {6000, 170, 60, 226}}},
      // The least transit is of the last two seconds: after that the longer one counts.
      {"the window forgets an old least transit",
       {{0, 100, 50, 150}, {90000, 1200, 50, 1200}, {180000, 2200, 50, 2250}, {270000, 3200, 50, 3250}}},
      {"the RTP time wraps", {{wrap, 100, 60, 160}, {wrap + 3000, 193, 60, 193}, {wrap + 6000, 170, 60, 227}}},
      // A jump of the RTP time (a new stream) starts over from the transit it comes with.
      {"a jump starts over",
       {{0, 100, 60, 160}, {3000, 133, 60, 193}, {3000 + 3'600'000 * k / 1000 * 60, 500, 60, 560}}},
  };
  for (const auto& c : cases) {
    PlayoutSchedule p(90000);
    const auto start = PlayoutSchedule::Clock::time_point(std::chrono::hours(1));
    for (const auto& pic : c.pictures) {
      const auto due = p.due(pic.ts, start + Ms(pic.arrival_ms), Ms(pic.delay_ms));
      EXPECT_EQ(std::chrono::round<Ms>(due - start).count(), pic.due_ms) << c.name << ", picture at " << pic.ts;
    }
  }
}

TEST(Playout, TheDelayCoversTheLinksSpreadUpToItsLimit) {
  using std::chrono::microseconds;
  EXPECT_EQ(playout_delay(microseconds(0), Ms(120)), Ms(0));
  EXPECT_EQ(playout_delay(microseconds(250), Ms(120)), Ms(1));
  EXPECT_EQ(playout_delay(microseconds(17'500), Ms(120)), Ms(70));
  EXPECT_EQ(playout_delay(microseconds(40'000), Ms(120)), Ms(120));
  EXPECT_EQ(playout_delay(microseconds(17'500), Ms(0)), Ms(0));
}
