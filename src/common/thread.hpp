#pragma once
// Thread names: every thread the program starts carries one (Linux keeps 15 bytes of it).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace kiv::thread {

// Names the calling thread: the full name for log lines, at most 15 bytes (cut at a UTF-8 boundary) for the OS.
void set_current_name(std::string name);
// The name given with set_current_name, or nullopt for a thread that has none.
std::optional<std::string> current_name();
// The name as fault reports show it: "unnamed" for a thread without one.
std::string current_name_or_unnamed();
// The name shortened the way the OS keeps it.
std::string os_name(std::string_view name);

// Starts a named thread; an exception escaping `fn` is reported as a panic of that thread.
std::thread spawn(std::string name, std::function<void()> fn);

// Runs `fn` on a new named thread with the given stack size and waits for it; an error when the thread
// cannot be started.
Result<void> run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> fn);

}  // namespace kiv::thread
