#include "agent/state/monitors.hpp"

#include "capture/x11_display.hpp"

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
  auto display = capture::open_x11_display();
  if (!display) return {default_display()};
  return capture::list_x11_monitors(*display);
}

}  // namespace kiv::agent
