#include "rtc/gst_log.hpp"

#include <gst/gst.h>

#include <mutex>
#include <string>

#include "app_log/app_log.hpp"
#include "common/panic.hpp"

namespace kiv::rtc {

namespace {

using log::Level;

Level gst_level(GstDebugLevel l) {
  switch (l) {
    case GST_LEVEL_ERROR:
      return Level::error;
    case GST_LEVEL_WARNING:
      return Level::warn;
    case GST_LEVEL_INFO:
      return Level::info;
    // FIXMEs are notes to element authors ("Creating random stream-id", "stream-start event without group-id"
    // from webrtcbin's own transport and data-channel elements), not faults of this run.
    case GST_LEVEL_FIXME:
    case GST_LEVEL_DEBUG:
    case GST_LEVEL_LOG:
      return Level::debug;
    default:
      return Level::trace;
  }
}

// The most detailed GStreamer level whose messages the filter lets through, so that GStreamer does not even
// format the others.
GstDebugLevel gst_threshold(Level l) {
  switch (l) {
    case Level::trace:
      return GST_LEVEL_TRACE;
    case Level::debug:
      return GST_LEVEL_LOG;
    case Level::info:
      return GST_LEVEL_INFO;
    case Level::warn:
      return GST_LEVEL_WARNING;
    case Level::error:
      return GST_LEVEL_ERROR;
    default:
      return GST_LEVEL_NONE;
  }
}

void gst_log_fn(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar*, gint line, GObject*,
                GstDebugMessage* message, gpointer) {
  panic::c_callback([&] {
    auto target = std::string("gstreamer::") + gst_debug_category_get_name(category);
    auto lvl = gst_level(level);
    if (!log::enabled(target, lvl)) return;
    const gchar* text = gst_debug_message_get(message);
    log::write(target, lvl, fmt::format("{} ({}:{})", text ? text : "", file ? file : "", line));
  });
}

}  // namespace

void install_gstreamer_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&gst_log_fn, nullptr, nullptr);
    gst_debug_set_active(TRUE);
    gst_debug_set_default_threshold(gst_threshold(log::level_for("gstreamer")));
  });
}

}  // namespace kiv::rtc
