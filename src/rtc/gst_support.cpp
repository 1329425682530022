#include "rtc/gst_support.hpp"

#include <chrono>
#include <mutex>

#include "rtc/gst_handles.hpp"
#include "rtc/gst_log.hpp"

namespace kiv::rtc {

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    install_gstreamer_bridge();
  });
}

Strand new_strand() { return runtime::asio::make_strand(runtime::executor()); }

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string gerror_text(GError* e, std::string_view fallback) {
  gst::ErrorPtr owned(e);
  if (!owned || !owned->message) return std::string(fallback);
  return owned->message;
}

}  // namespace kiv::rtc
