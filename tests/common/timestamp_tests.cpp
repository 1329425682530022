// RFC 3339 instants as the backend writes them, and the texts that are no instant.
#include <gtest/gtest.h>

#include "common/timestamp.hpp"

using namespace kiv;
using namespace std::chrono;

// The offset is taken off to reach UTC: 01:40:00.5+01:00 is 00:40:00.5Z, and 19:10 at -05:30 falls
// on the next UTC day at 00:40. Digits past the third of a fraction are dropped, not rounded, so
// .123456789 gives 123 ms.
TEST(Timestamp, ReadsRfc3339InstantsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    long long unix_ms;  // -1: refused
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-04T00:40:00.000Z", 1799023200000},
      {"2027-01-04T01:40:00.5+01:00", 1799023200500},
      {"2027-01-03T19:10:00.123456789-05:30", 1799023200123},
      {"2027-01-04t00:40:00z", 1799023200000},
      {"2027-01-04 00:40:00Z", 1799023200000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", -1},
      {"2027-13-01T00:00:00Z", -1},
      {"2027-01-04T24:00:00Z", -1},
      {"2027-01-04T00:40:00", -1},
      {"2027-01-04T00:40:00.Z", -1},
      {"2027-01-04T00:40:00Z ", -1},
      {"2027-01-04T00:40:00+0100", -1},
      {"2027-1-04T00:40:00Z", -1},
      {"", -1},
      {"x", -1},
  };
  for (const auto& c : cases) {
    auto t = timestamp::parse_rfc3339(c.text);
    // The mark for a refusal is a negative number, so this table has no way to expect an instant
    // before 1970.
    if (c.unix_ms < 0) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(t->time_since_epoch().count(), c.unix_ms) << c.text;
    }
  }
}
