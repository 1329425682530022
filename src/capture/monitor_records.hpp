#pragma once
// The desktop's monitor records built from what the display server lists: ordered primary first, then by
// position, named, and indexed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/monitor_info.hpp"

namespace kiv::capture {

// One entry of the RANDR monitor reply, as far as the listing uses it.
struct RandrMonitor {
  std::uint32_t name_atom = 0;
  bool primary = false;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Stable sort by (not primary, x, y) with x and y compared as signed 16-bit values.
void sort_monitors(std::vector<RandrMonitor>& monitors);

// Builds the records of monitors already sorted: `name_of` gives the name of an atom, or nullopt when it cannot
// be read ("Display {}" with the 1-based position then). The first record is always primary.
std::vector<MonitorInfo> monitor_records(const std::vector<RandrMonitor>& sorted,
                                         const std::function<std::optional<std::string>(std::uint32_t)>& name_of);

// The single record of a screen without RANDR monitors.
MonitorInfo whole_screen_record(std::uint32_t width, std::uint32_t height);

}  // namespace kiv::capture
