/*
 * Starts threads that take their name before the given function runs, and keeps that name for
 * later questions. The full name lives in a thread-local variable, so it needs no lock, while the
 * system gets a shortened copy. A function started with spawn may throw: the exception is caught
 * there, as one leaving a std::thread would end the program.
 */
#include "common/thread.hpp"

#include <pthread.h>

#include <cstring>

#include "common/panic.hpp"

namespace kiv::thread {

namespace {
thread_local std::optional<std::string> t_name;
}

std::string os_name(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  // name[n] is the first byte cut off: 14 ASCII bytes and a two-byte letter are shortened to 14
  // bytes.
  std::size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void set_current_name(std::string name) {
  pthread_setname_np(pthread_self(), os_name(name).c_str());
  t_name = std::move(name);
}

std::optional<std::string> current_name() { return t_name; }

std::string current_name_or_unnamed() { return t_name.value_or("unnamed"); }

std::thread spawn(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    set_current_name(std::move(name));
    try {
      fn();
    } catch (...) {
      panic::report(std::current_exception());
    }
  });
}

namespace {
struct StackJob {
  std::string name;
  std::function<void()> fn;
};

void* stack_entry(void* arg) {
  auto* job = static_cast<StackJob*>(arg);
  panic::c_callback([&] {
    set_current_name(job->name);
    job->fn();
  });
  return nullptr;
}
}  // namespace

Result<void> run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> fn) {
  // Lives on this stack and is passed by address, so the join must come before the return.
  StackJob job{std::move(name), std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  if (rc == 0) rc = pthread_create(&tid, &attr, stack_entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(std::strerror(rc));
  pthread_join(tid, nullptr);
  return {};
}

}  // namespace kiv::thread
