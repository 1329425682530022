#pragma once
// Faults that escape a thread or a task. Each is described as "panicked at file:line:column" with its message,
// handed to the installed hook (the log line) and then reported on standard error.
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace kiv::panic {

// An internal fault raised on purpose; it carries where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& msg, std::source_location where) : std::runtime_error(msg), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void raise(const std::string& message, std::source_location where = std::source_location::current());

std::string location_text(const std::source_location& loc);
// "panicked at file:line:column" followed by ":\n" and the message when the fault carries one. A Panic names
// where it was raised; any other exception is placed at `where`, the boundary that caught it.
std::string describe(std::exception_ptr fault, const std::source_location& where);

// The hook gets the thread name and the description. Installed once by the logging set-up.
using Hook = void (*)(const std::string& thread_name, const std::string& description);
void set_hook(Hook hook);
Hook hook();

// Reports a fault caught at a thread or task boundary: the hook, then "thread '<name>' <description>" on
// standard error. The calling thread goes on.
void report(std::exception_ptr fault, std::source_location where = std::source_location::current());
void report_description(const std::string& description);
// The same, for where nothing may be thrown: a fault of the report itself is dropped.
void report_nothrow(std::exception_ptr fault, const std::source_location& where) noexcept;

// The one guard of every function that a C library calls back (libcurl's callbacks, GLib's and GStreamer's
// signals, sources, probes and hooks, WebKit's): an exception must never unwind through the library's frames,
// which hold its locks and state half-changed. One is caught here and reported as a panic, and the callback
// answers `failure`, the value that tells the library the callback failed (or the harmless one where there is
// none).
template <class R, class F>
R c_callback(R failure, F&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    return static_cast<F&&>(body)();
  } catch (...) {
    report_nothrow(std::current_exception(), where);
    return failure;
  }
}
// For a callback that returns nothing.
template <class F>
void c_callback(F&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    static_cast<F&&>(body)();
  } catch (...) {
    report_nothrow(std::current_exception(), where);
  }
}

}  // namespace kiv::panic
