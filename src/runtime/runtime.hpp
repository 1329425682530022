#pragma once
// The process-wide asynchronous runtime: one io_context run by a pool of named worker threads for coroutines,
// timers and sockets, and a growing pool of named threads for blocking work (files, processes, libcurl).
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <type_traits>

#include "common/panic.hpp"

// Two rules for coroutines in this code base (both bit us under g++ 12):
// - A lambda coroutine invoked on the spot dies with its closure: pass the lambda itself to spawn/co_spawn, or
//   make the coroutine a function that takes its inputs as parameters.
// - g++ 12 may destroy a temporary inside a co_await expression twice: bind an operation that owns captures
//   (async_initiate with a capturing lambda, and the like) to a named local, then co_await std::move(it).

namespace kiv::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using ErrorCode = boost::system::error_code;

class Runtime {
 public:
  // Created on first use; lives for the rest of the process.
  static Runtime& instance();
  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }
  // Runs `job` on a blocking thread; starts a new thread when none is idle.
  void submit_blocking(std::function<void()> job);

 private:
  Runtime();
  struct BlockingPool;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  BlockingPool* blocking_;
};

inline Executor executor() { return Runtime::instance().executor(); }

namespace detail {
template <class T>
struct SpawnDone {
  std::source_location where;
  void operator()(std::exception_ptr e, T&&) const {
    if (e) panic::report(e, where);
  }
  void operator()(std::exception_ptr e, const T&) const {
    if (e) panic::report(e, where);
  }
};
template <>
struct SpawnDone<void> {
  std::source_location where;
  void operator()(std::exception_ptr e) const {
    if (e) panic::report(e, where);
  }
};
}  // namespace detail

// Starts a detached task on the runtime. An exception that escapes it is reported as a panic of the worker
// thread that ran it; the runtime goes on.
template <class T>
void spawn(Task<T> task, std::source_location where = std::source_location::current()) {
  asio::co_spawn(executor(), std::move(task), detail::SpawnDone<T>{where});
}

// The same for a callable that returns the task: the callable (and what a lambda captures) lives as long as
// the task, which a lambda invoked on the spot does not.
template <class F>
requires std::is_invocable_v<F>
void spawn(F&& make_task, std::source_location where = std::source_location::current()) {
  using T = typename std::invoke_result_t<F>::value_type;
  asio::co_spawn(executor(), std::forward<F>(make_task), detail::SpawnDone<T>{where});
}

// Runs `fn` on the blocking pool and resumes the calling task with its result (or its exception).
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler, executor());
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    Runtime::instance().submit_blocking([fn = std::move(fn), h, ex]() mutable {
      std::exception_ptr err;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          err = std::current_exception();
        }
        asio::post(ex, [h, err]() mutable { std::move (*h)(err); });
      } else {
        std::optional<R> out;
        try {
          out.emplace(fn());
        } catch (...) {
          err = std::current_exception();
        }
        asio::post(ex, [h, err, out = std::move(out)]() mutable {
          if (out)
            std::move (*h)(err, std::move(*out));
          else
            std::move (*h)(err, R{});
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    // Bound to a name first: GCC 12 may destroy a temporary of a co_await expression twice.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiate),
                                                                                             asio::use_awaitable);
    co_await std::move(op);
  } else {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(std::move(initiate),
                                                                                                asio::use_awaitable);
    co_return co_await std::move(op);
  }
}

// Waits for the given time on the runtime's clock.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace kiv::runtime
