#pragma once
// Instants written as RFC 3339 date-times ("2027-01-04T00:40:00.000Z", "2027-01-04T01:40:00+01:00"), as the
// backend writes them.
#include <chrono>
#include <optional>
#include <string_view>

namespace kiv::timestamp {

// The instant of an RFC 3339 date-time (a "t" or space between date and time, "z" for "Z" allowed), or nothing
// for any other text, including impossible dates and times. Milliseconds, so that every year 0000-9999 fits.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parse_rfc3339(std::string_view text);

}  // namespace kiv::timestamp
