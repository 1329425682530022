#include "agent/state/monitors.hpp"

#include "platform/x11/display.hpp"

namespace kiv::agent {

capture::MonitorInfo default_display() {
  capture::MonitorInfo m;
  m.index = 0;
  m.id = "LIN-DISPLAY-0";
  m.name = "Display";
  m.width = 1280;
  m.height = 720;
  m.x = 0;
  m.y = 0;
  m.dpi_scale = 1.0f;
  m.is_primary = true;
  return m;
}

std::vector<capture::MonitorInfo> list_monitors() {
  // Wayland, no DISPLAY or no reachable server: the one default display, without a log line.
  auto display = platform::x11::open_x11_display();
  if (!display) return {default_display()};
  return platform::x11::list_x11_monitors(*display);
}

}  // namespace kiv::agent
