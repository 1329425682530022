#pragma once
// Runs a task of the agent's runtime to its end from a test's thread.
#include <future>
#include <optional>

#include "runtime/runtime.hpp"

namespace kiv::test {

template <class T>
T block_on(runtime::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
  } else {
    // use_future needs a default-constructible result.
    auto wrap = [](runtime::Task<T> t) -> runtime::Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*boost::asio::co_spawn(runtime::executor(), wrap(std::move(task)), boost::asio::use_future).get());
  }
}

}  // namespace kiv::test
