#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/panic.hpp"

namespace kiv::shell {

namespace {
std::atomic<std::thread::id> g_main_id{};

gboolean run_posted(gpointer data) {
  return panic::c_callback<gboolean>(G_SOURCE_REMOVE, [&]() -> gboolean {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
  });
}
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void assert_main_thread(const char* what) {
  if (on_main_thread()) return;
  std::fprintf(stderr, "kiv shell: %s called off the main thread\n", what);
  std::abort();
}

void run_on_main(std::function<void()> fn) {
  // An idle source of default priority on the default context: sources of equal priority run in the order
  // they were attached, so posts from one thread keep their order.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

}  // namespace kiv::shell
