/*
 * Turns a caught exception into text, offers it to the installed hook and then writes it to
 * standard error. The hook is shared by the whole process, while the nesting depth is counted per
 * thread. Standard error is written even when the hook is absent, throws or is skipped.
 */
#include "common/panic.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "common/thread.hpp"

namespace kiv::panic {

namespace {
std::atomic<Hook> g_hook{nullptr};
thread_local int t_depth = 0;
}  // namespace

void raise(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string location_text(const std::source_location& loc) {
  return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

// A null fault or one not derived from std::exception yields the location alone. Panic must be
// caught before std::exception, its base, or its own location would be lost.
std::string describe(std::exception_ptr fault, const std::source_location& where) {
  std::string msg;
  std::source_location loc = where;
  bool has_msg = true;
  try {
    if (fault) std::rethrow_exception(fault);
    has_msg = false;
  } catch (const Panic& p) {
    loc = p.where();
    msg = p.what();
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
    has_msg = false;
  }
  std::string out = "panicked at " + location_text(loc);
  if (has_msg) {
    out += ":\n";
    out += msg;
  }
  return out;
}

void set_hook(Hook h) { g_hook.store(h); }
Hook hook() { return g_hook.load(); }

// A report made from within the hook finds the depth at 1, skips the hook and still reaches
// standard error.
void report_description(const std::string& description) {
  // A fault inside the hook itself must not recurse.
  if (t_depth++ == 0) {
    if (auto h = g_hook.load()) {
      try {
        h(thread::current_name_or_unnamed(), description);
      } catch (...) {}
    }
  }
  // Reached even after the hook throws, since the exception is swallowed above; otherwise this
  // thread would never call the hook again.
  --t_depth;
  auto line = fmt::format("thread '{}' {}\n", thread::current_name_or_unnamed(), description);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report(std::exception_ptr fault, std::source_location where) { report_description(describe(fault, where)); }

void report_nothrow(std::exception_ptr fault, const std::source_location& where) noexcept {
  try {
    report(std::move(fault), where);
  } catch (...) {}
}

}  // namespace kiv::panic
