#pragma once
// webrtcbin's statistics structure read into the layer's report: one entry per field that holds a structure,
// every value as JSON (enums by their nick, other types as GStreamer serialises them).
#include <gst/gst.h>

#include "rtc/stats.hpp"

namespace kiv::rtc {

json::Json gvalue_to_json(const GValue* v);
StatsReport read_stats_report(const GstStructure* reply);

}  // namespace kiv::rtc
