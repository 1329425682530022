#pragma once
// The desktop a host session shares, as factories: start-up fills them with the platform's implementations
// (src/platform), tests with fakes. An empty factory means the desktop lacks that part.
#include <functional>
#include <vector>

#include "capture/desktop_capturer.hpp"
#include "capture/monitor_info.hpp"
#include "input/clipboard.hpp"
#include "input/input_injector.hpp"

namespace kiv::host_session {

struct DesktopEnvironment {
  // The screen stream's capturer, opened on the pipeline's worker. Empty: the stream ends at its start.
  capture::DesktopCapturerOpener open_capturer;
  // The remote-control injector. Empty: the session runs without remote control.
  input::InjectorOpener open_injector;
  // The clipboard the sync reads and writes. Empty: no local clipboard (the viewer's toggles still count).
  input::ClipboardOpener open_clipboard;
  // The session's monitor list at start.
  std::function<std::vector<capture::MonitorInfo>()> list_monitors;
};

}  // namespace kiv::host_session
