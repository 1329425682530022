/*
 * Checks the capture helpers on hand-made values, with no display needed. Monitors are sorted
 * first and then turned into records, whose index and fallback name come from their place in the
 * list. The other tests cover the decoding of names to valid UTF-8, the painting of a cursor into
 * a frame of four-byte pixels, and the byte count of a frame.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "capture/captured_frame.hpp"
#include "capture/monitor_records.hpp"
#include "common/text.hpp"
#include "common/strict_json.hpp"

using namespace kiv;
using namespace kiv::capture;

namespace {

RandrMonitor rm(std::uint32_t atom, bool primary, std::int16_t x, std::int16_t y) {
  return RandrMonitor{atom, primary, x, y, 100, 100};
}

}  // namespace

// Full ties keep their input order. In the last row x runs from -32768 to 32767: read as unsigned,
// or compared through a 16-bit difference, the left monitor would land on the wrong side.
TEST(MonitorOrder, SortsPrimaryFirstThenSignedXThenY) {
  struct Case {
    std::vector<RandrMonitor> in;
    std::vector<std::uint32_t> order;  // atoms after sorting
  };
  const Case cases[] = {
      {{rm(1, false, 0, 0), rm(2, true, 1920, 0)}, {2, 1}},
      {{rm(1, false, 0, 1080), rm(2, false, 0, 0), rm(3, false, 1920, 0)}, {2, 1, 3}},
      {{rm(1, false, 0, 0), rm(2, false, -1280, 0)}, {2, 1}},
      {{rm(1, false, 5, 5), rm(2, false, 5, 5), rm(3, false, 5, 5)}, {1, 2, 3}},
      {{rm(1, false, -32768, 0), rm(2, false, 32767, 0), rm(3, true, 32767, -5)}, {3, 1, 2}},
  };
  for (const auto& c : cases) {
    // The sort works in place, so it gets a copy of the constant row.
    auto v = c.in;
    sort_monitors(v);
    std::vector<std::uint32_t> got;
    for (const auto& m : v) got.push_back(m.name_atom);
    EXPECT_EQ(got, c.order);
  }
}

TEST(MonitorOrder, RecordsNameThePositionWhenTheAtomIsUnreadable) {
  std::vector<RandrMonitor> v{rm(10, false, 0, 0), rm(11, false, 0, 1080), rm(12, false, 1920, 0)};
  // The lookup gives nullopt for an unreadable name and "" for a readable empty one. Only the
  // first leads to the fallback "Display 2", counted from 1; the empty name is kept.
  auto list = monitor_records(v, [](std::uint32_t a) -> std::optional<std::string> {
    if (a == 11) return std::nullopt;
    return a == 10 ? "DP-1" : "";
  });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "DP-1");
  EXPECT_TRUE(list[0].is_primary);  // none marked: the first is primary
  EXPECT_EQ(list[1].id, "Display 2");
  EXPECT_EQ(list[1].name, "Display 2");
  EXPECT_FALSE(list[1].is_primary);
  EXPECT_EQ(list[1].y, 1080);
  EXPECT_EQ(list[2].name, "");
  EXPECT_EQ(list[2].index, 2u);
  EXPECT_EQ(list[2].dpi_scale, 1.0f);
}

TEST(MonitorOrder, NamesAreDecodedLossily) {
  // The literals around \xff are split because b is a hex digit and would otherwise join the
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {"HDMI-1", "HDMI-1"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                              // truncated sequence: one replacement
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: each byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x96\xa5", "\xf0\x9f\x96\xa5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::utf8_lossy(in), out);
}

TEST(CursorPaint, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
  struct Case {
    std::uint32_t cursor;
    std::uint8_t under;
    std::uint8_t out;
  };
  // The result is the cursor colour plus under * (255 - alpha) / 255, rounded down. For 0x80404040
  // over 200 that is 64 + 200 * 127 / 255 = 64 + 99 = 163. Alpha 0 leaves the pixel alone,
  // whatever its colour.
  const Case cases[] = {{0x00FFFFFF, 200, 200}, {0xFFFFFFFF, 10, 255}, {0x80000000, 200, 99}, {0x80404040, 200, 163}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> frame(4, c.under);
    frame[3] = 255;
    paint_cursor(frame.data(), 1, 1, 4, 0, 0, &c.cursor, 1, 1);
    EXPECT_EQ(frame[0], c.out);
    EXPECT_EQ(frame[1], c.out);
    EXPECT_EQ(frame[2], c.out);
    EXPECT_EQ(frame[3], 255);
  }
  // A 3x3 white cursor hanging over the top-left corner and another over the bottom-right: no wrap-around.
  std::vector<std::uint8_t> frame(4 * 4 * 4, 0);
  std::vector<std::uint32_t> white(9, 0xFFFFFFFF);
  // At -2,-2 just the cursor's last pixel falls inside, on 0,0.
  paint_cursor(frame.data(), 4, 4, 16, -2, -2, white.data(), 3, 3);
  paint_cursor(frame.data(), 4, 4, 16, 3, 3, white.data(), 3, 3);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool lit = (x == 0 && y == 0) || (x == 3 && y == 3);
      EXPECT_EQ(frame[(y * 4 + x) * 4], lit ? 255 : 0) << x << "," << y;
    }
  paint_cursor(frame.data(), 4, 4, 16, 100000, -100000, white.data(), 3, 3);  // far away: nothing
}

TEST(FrameSizes, ComputedInSixtyFourBitsAndChecked) {
  EXPECT_EQ(bgrx_byte_count(1920, 1080), std::optional<std::size_t>(8294400));
  EXPECT_EQ(bgrx_byte_count(65535, 65535), std::optional<std::size_t>(std::size_t{65535} * 65535 * 4));
  EXPECT_FALSE(bgrx_byte_count(0xFFFFFFFFull, 0xFFFFFFFFull));  // 7.4e19 bytes: beyond 64 bits
  // The pixel count 2^63 still fits in 64 bits; the four bytes per pixel make it 2^65, which would
  // wrap to 0.
  EXPECT_FALSE(bgrx_byte_count(std::uint64_t{1} << 62, 2));
}
