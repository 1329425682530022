#pragma once
#include <vector>

#include "capture/monitor_info.hpp"

namespace kiv::agent {

// The one display reported when the X11 display cannot be opened.
capture::MonitorInfo default_display();

// The displays of the X11 session, or the default display when there is none to open.
std::vector<capture::MonitorInfo> list_monitors();

}  // namespace kiv::agent
