#include "shell/glib_log.hpp"

#include <cstring>
#include <mutex>

#include "common/panic.hpp"
#include "common/text.hpp"

namespace kiv::shell {

std::string glib_log_target(const char* domain) {
  std::string d = domain ? domain : "";
  auto starts = [&](const char* p) { return text::starts_with(d, p); };
  // Sub-domains such as GLib-GObject lose their own name here, while Gdk below becomes gtk::Gdk.
  if (d.empty() || starts("GLib")) return "glib";
  if (starts("Gtk") || starts("Gdk") || starts("Pango") || starts("Atk") || starts("dconf")) return "gtk::" + d;
  if (starts("WebKit") || starts("JavaScriptCore") || starts("libsoup")) return "webkit::" + d;
  if (starts("GStreamer") || starts("Gst")) return "gstreamer::" + d;
  if (starts("libnice") || d == "nice") return "webrtc_ice::libnice";
  return "glib::" + d;
}

log::Level glib_log_level(GLogLevelFlags l) {
  // The flags are a bit mask, so the most severe bits are tested first and win; G_LOG_LEVEL_DEBUG
  // falls through to the end.
  if (l & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (l & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (l & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return log::Level::debug;
}

namespace {
GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  return panic::c_callback<GLogWriterOutput>(G_LOG_WRITER_UNHANDLED, [&]() -> GLogWriterOutput {
    const char* domain = nullptr;
    std::string message;
    for (gsize i = 0; i < n; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
        domain = static_cast<const char*>(fields[i].value);
      else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
        message = fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                       : std::string(static_cast<const char*>(fields[i].value), fields[i].length);
    }
    auto target = glib_log_target(domain);
    auto lvl = glib_log_level(level);
    if (log::enabled(target, lvl)) log::write(target, lvl, message);
    return G_LOG_WRITER_HANDLED;
  });
}
}  // namespace

void install_glib_log_bridge() {
  // GLib takes a writer once per process; a second call would abort.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&glib_writer, nullptr, nullptr); });
}

}  // namespace kiv::shell
