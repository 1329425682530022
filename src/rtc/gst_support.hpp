#pragma once
// What every part of the layer shares inside: GStreamer's one-time start (with its log bridge), the ordered
// queues handlers run on, and the stack's error texts.
#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

namespace kiv::rtc {

inline constexpr std::string_view kTarget = "kiv_zuvu_agent::rtc";

// gst_init and the log bridge, once per process.
void ensure_gstreamer();

// Runs GStreamer work off the streaming threads, on the blocking pool (a pipeline's last stop, a latency
// update). An exit that comes while such work still runs waits for it (a few seconds at most): the work logs
// and frees GStreamer objects, which must not race the statics the process is destroying.
void run_in_background(std::function<void()> work);

using Strand = runtime::asio::strand<runtime::Executor>;
Strand new_strand();

// steady_clock now, in nanoseconds since its epoch.
std::int64_t steady_ns();

// The error's message (or the fallback when there is none); frees the error.
std::string gerror_text(GError* e, std::string_view fallback);

}  // namespace kiv::rtc
