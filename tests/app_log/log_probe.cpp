// Test program: sets logging up, then performs the actions named on its command line in order.
#include <glib.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "app_log/app_log.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"
#include "runtime/runtime.hpp"

using namespace kiv;

// Actions run in argument order and a word that matches no branch is skipped without an error. The
// thread gets its name before logging starts, so that a fault on it is reported under 'main'.
int main(int argc, char** argv) {
  thread::set_current_name("main");
  log::setup_logging();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // rfind with position 0 can match only at the very start, so this is a prefix test; the text
    // after the five characters of "info:" is logged.
    if (a.rfind("info:", 0) == 0) {
      log::info(log::kMain, "{}", a.substr(5));
    } else if (a == "levels") {
      log::info(log::kMain, "agent info");
      log::debug(log::kMain, "agent debug");
      log::info("kiv_zuvu_agent::backend", "backend info");
      log::info("webrtc_ice", "ice info");
      log::warn("webrtc_ice", "ice warn");
      log::info("gtk::Gtk", "gtk info");
      log::warn("gtk::Gtk", "gtk warn");
    } else if (a == "glib") {
      // These go through GLib's own logging calls, not through log::, so they show what the setup
      // does with messages from that library.
      g_warning("glib warning %d", 7);
      g_message("glib message");
      g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk says %s", "hi");
    } else if (a == "panic-named") {
      // join() returns after the thread has ended, which keeps the "after" line behind the report
      // of the fault.
      thread::spawn("kiv-probe-thread", [] { panic::raise("probe fault"); }).join();
      log::info(log::kMain, "after named panic");
    } else if (a == "panic-task") {
      std::promise<void> done;
      runtime::spawn([&]() -> runtime::Task<void> {
        // The destructor runs while the exception unwinds the coroutine, so the waiting main
        // thread is released although no statement after the throw is reached.
        struct Signal {
          std::promise<void>& p;
          ~Signal() { p.set_value(); }
        } s{done};
        throw std::runtime_error("task fault");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the plain call itself and not the task.
        co_return;
      });
      done.get_future().wait();
      // The promise is fulfilled during unwinding, before the runtime can have caught and logged
      // the exception. The pause gives it time to do so.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log::info(log::kMain, "after task panic");
    } else if (a == "panic-unnamed") {
      // A raw thread without a name whose exception escapes: std::terminate.
      std::thread([] { throw std::runtime_error("unnamed fault"); }).join();
    } else if (a == "segv") {
      std::raise(SIGSEGV);
    } else if (a.rfind("bulk:", 0) == 0) {
      // bulk:<count>:<size> lines of the given payload size
      auto rest = a.substr(5);
      // For "bulk:6000:1000" the rest is "6000:1000": 6,000 lines, each with its running number
      // and 1,000 times x.
      auto colon = rest.find(':');
      long count = std::atol(rest.substr(0, colon).c_str());
      std::string payload(static_cast<std::size_t>(std::atol(rest.substr(colon + 1).c_str())), 'x');
      for (long k = 0; k < count; ++k) log::info(log::kMain, "{} {}", k, payload);
    }
  }
  return 0;
}
