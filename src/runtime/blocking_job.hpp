#pragma once
// Work that blocks for as long as it lasts (a decoder reading its track, a reader of a child's output, an
// update's download) and that nobody awaits: it runs on the runtime's blocking pool rather than on a thread of
// its own that nobody joins.
#include <functional>
#include <string>

namespace kiv::runtime {

// Runs `fn` on the blocking pool under `name`: the pool's thread carries that name (in log lines and for the
// OS) while it runs and takes back its own after. An exception escaping `fn` is reported as a fault of that
// thread. Throws std::system_error when the pool needs a thread and none can be started.
void run_blocking_job(std::string name, std::function<void()> fn);

}  // namespace kiv::runtime
