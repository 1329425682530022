/*
 * Orders the display server's monitors and turns them into records whose index is their place in
 * that order. Sorting has to come first, because the index, the fallback name and the primary flag
 * all depend on position.
 */
#include "capture/monitor_records.hpp"

#include <algorithm>
#include <tuple>

namespace kiv::capture {

void sort_monitors(std::vector<RandrMonitor>& monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const RandrMonitor& a, const RandrMonitor& b) {
    // False sorts before true, so a primary at x = 1920 precedes another monitor at x = 0.
    auto key = [](const RandrMonitor& m) { return std::tuple(!m.primary, m.x, m.y); };
    return key(a) < key(b);
  });
}

MonitorInfo whole_screen_record(std::uint32_t width, std::uint32_t height) {
  MonitorInfo m;
  m.index = 0;
  m.id = "X11-SCREEN-0";
  m.name = "Display";
  m.width = width;
  m.height = height;
  m.x = 0;
  m.y = 0;
  m.dpi_scale = 1.0f;
  m.is_primary = true;
  return m;
}

std::vector<MonitorInfo> monitor_records(const std::vector<RandrMonitor>& sorted,
                                         const std::function<std::optional<std::string>(std::uint32_t)>& name_of) {
  std::vector<MonitorInfo> out;
  out.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& r = sorted[i];
    MonitorInfo m;
    m.index = i;
    auto name = name_of(r.name_atom);
    m.name = name ? *name : "Display " + std::to_string(i + 1);
    // The id repeats the name, so equal names give equal ids.
    m.id = m.name;
    m.width = r.width;
    m.height = r.height;
    m.x = r.x;
    m.y = r.y;
    m.dpi_scale = 1.0f;
    // Covers a list where no monitor is marked primary.
    m.is_primary = r.primary || i == 0;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kiv::capture
