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

}  // namespace kiv::panic
