// Test program: sets logging up, starts GStreamer the way every peer does, and says a warning, a fixme and an
// info line through a debug category of its own.
#include <gst/gst.h>

#include "app_log/app_log.hpp"
#include "rtc/gst_support.hpp"

int main() {
  kiv::log::setup_logging();
  kiv::rtc::ensure_gstreamer();
  GstDebugCategory* cat = _gst_debug_category_new("kivprobe", 0, "probe");
  GST_CAT_WARNING(cat, "gst warning %d", 3);
  GST_CAT_FIXME(cat, "gst fixme");
  GST_CAT_INFO(cat, "gst info");
  return 0;
}
