#pragma once
// The main thread owns GTK and WebKit. Work from other threads reaches it through the default GLib main
// context, in the order it was posted.
#include <functional>

namespace kiv::shell {

// Marks the calling thread as the main thread; the shell calls it when it is built.
void mark_main_thread();
bool on_main_thread();
// Aborts with a message when not on the main thread: a GTK/WebKit call elsewhere corrupts state silently.
void assert_main_thread(const char* what);
// Runs `fn` on the main thread, after everything posted before it. Safe from any thread.
void run_on_main(std::function<void()> fn);

}  // namespace kiv::shell
