#include "rtc/gst_support.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/panic.hpp"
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

namespace {
struct BackgroundWork {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

// Never destroyed: the exit hook uses it after other statics are gone.
BackgroundWork& background_work() {
  static auto* work = new BackgroundWork;
  return *work;
}

void wait_for_background_work() {
  panic::c_callback([&] {
    auto& s = background_work();
    std::unique_lock lk(s.m);
    s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.running == 0; });
  });
}
}  // namespace

void run_in_background(std::function<void()> work) {
  static std::once_flag hook;
  // Registered after the log and GStreamer started, so it runs before their statics are destroyed.
  std::call_once(hook, [] { std::atexit(&wait_for_background_work); });
  auto& s = background_work();
  {
    std::lock_guard lk(s.m);
    // Counted before the submit, so an exit that falls between the two already waits for this job.
    ++s.running;
  }
  runtime::Runtime::instance().submit_blocking([work = std::move(work)] {
    // A destructor lowers the count, so it also drops when work leaves by an exception.
    struct Done {
      ~Done() {
        auto& s = background_work();
        std::lock_guard lk(s.m);
        --s.running;
        s.cv.notify_all();
      }
    } done;
    work();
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
