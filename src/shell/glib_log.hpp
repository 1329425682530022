#pragma once
// GLib's structured log messages in the program's log: GLib itself as "glib", GTK and its stack as
// "gtk::<domain>", WebKitGTK as "webkit::<domain>", libnice as "webrtc_ice::libnice", any other domain as
// "glib::<domain>", each behind the level filter.
#include <glib.h>

#include <string>

#include "app_log/app_log.hpp"

namespace kiv::shell {

// The target of a GLib log domain (null or empty: GLib's own).
std::string glib_log_target(const char* domain);
log::Level glib_log_level(GLogLevelFlags level);

// Makes the log the writer of every GLib message of the process. Call right after log::setup_logging, before
// GTK, WebKit or GStreamer start.
void install_glib_log_bridge();

}  // namespace kiv::shell
