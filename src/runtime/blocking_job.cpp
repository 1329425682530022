#include "runtime/blocking_job.hpp"

#include "common/panic.hpp"
#include "common/thread.hpp"
#include "runtime/runtime.hpp"

namespace kiv::runtime {

void run_blocking_job(std::string name, std::function<void()> fn) {
  Runtime::instance().submit_blocking([name = std::move(name), fn = std::move(fn)] {
    auto own = thread::current_name();
    thread::set_current_name(name);
    try {
      fn();
    } catch (...) {
      panic::report(std::current_exception());
    }
    if (own) thread::set_current_name(std::move(*own));
  });
}

}  // namespace kiv::runtime
