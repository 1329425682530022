#include "lib/monitors.hpp"

namespace kiv::lib {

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
  // The X11 listing joins here once display capture is in place.
  return {default_display()};
}

}  // namespace kiv::lib
