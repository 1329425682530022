#include "runtime/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "common/thread.hpp"

namespace kiv::runtime {

struct Runtime::BlockingPool {
  static constexpr std::size_t kMaxThreads = 256;
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;

  void submit(std::function<void()> job) {
    std::unique_lock lk(m);
    jobs.push_back(std::move(job));
    // An idle thread that has been woken but not yet taken its job still counts as idle: a new thread is needed
    // whenever the queued jobs outnumber the idle threads, or one that lasts (a decoder, a reader) could leave
    // the jobs queued behind it waiting for as long as it runs.
    if (jobs.size() > idle && threads < kMaxThreads) {
      ++threads;
      lk.unlock();
      thread::spawn("kiv-blocking", [this] { work(); }).detach();
      return;
    }
    lk.unlock();
    cv.notify_one();
  }

  void work() {
    std::unique_lock lk(m);
    for (;;) {
      while (jobs.empty()) {
        ++idle;
        bool woke = cv.wait_for(lk, kIdleExit, [this] { return !jobs.empty(); });
        --idle;
        if (!woke) {
          --threads;
          return;
        }
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        panic::report(std::current_exception());
      }
      // What the job holds is freed before the lock is taken again: freeing it may itself hand work to the
      // pool (a call's last reference, dropped by its receiver, closes the call).
      job = nullptr;
      lk.lock();
    }
  }
};

Runtime& Runtime::instance() {
  // Never destroyed: threads may still run while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

Runtime::Runtime() : guard_(asio::make_work_guard(io_)), blocking_(new BlockingPool) {
  // hardware_concurrency may return 0 when unknown, which gives 2 workers; 64 cores give 16.
  std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.push_back(thread::spawn(fmt::format("kiv-worker-{}", i), [this] {
      for (;;) {
        try {
          // The work guard keeps run() from returning when there is nothing to do.
          io_.run();
          return;
        } catch (...) {
          // A handler that throws must not take the worker with it.
          panic::report(std::current_exception());
        }
      }
    }));
  }
  for (auto& t : workers_) t.detach();
}

void Runtime::submit_blocking(std::function<void()> job) { blocking_->submit(std::move(job)); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace kiv::runtime
