#pragma once
// GStreamer's debug messages routed into the program's log: target "gstreamer::<category>", filtered by the
// level that KIV_LOG gives "gstreamer" (warnings as WARN; fixmes, notes to element authors, as DEBUG).
namespace kiv::rtc {

// Replaces GStreamer's own output; call after gst_init (ensure_gstreamer does both). Once per process.
void install_gstreamer_bridge();

}  // namespace kiv::rtc
