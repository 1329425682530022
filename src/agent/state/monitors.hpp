#pragma once
// The agent's display listing at start-up and for each host session: the X11 monitors, or one default display.
#include <vector>

#include "capture/monitor_info.hpp"

namespace kiv::agent {

// The one display reported when the X11 display cannot be opened.
capture::MonitorInfo default_display();

// The displays of the X11 session, or the default display when there is none to open.
std::vector<capture::MonitorInfo> list_monitors();

}  // namespace kiv::agent
