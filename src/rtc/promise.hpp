#pragma once
// webrtcbin's promises awaited from the runtime: the operation is started with a promise whose change function
// resumes the waiting task on the runtime, never on webrtcbin's thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/gst_handles.hpp"
#include "runtime/runtime.hpp"

namespace kiv::rtc {

struct PromiseOutcome {
  bool replied = false;
  std::optional<std::string> error;  // the stack's error text
  gst::StructurePtr reply;           // a copy of the reply
};
using PromiseHandler = runtime::asio::any_completion_handler<void(std::shared_ptr<PromiseOutcome>)>;

// The waiting side of one promise; freed by GStreamer with the promise.
struct PromiseCtx {
  std::mutex m;
  std::optional<PromiseHandler> handler;
  runtime::Executor ex;
  void complete(std::shared_ptr<PromiseOutcome> out);
};

// A promise that completes `ctx` (adopted: the promise frees it).
gst::PromisePtr new_promise(PromiseCtx* ctx);

// Starts an operation that answers through a promise and waits for it on the runtime.
template <class Start>
runtime::Task<std::shared_ptr<PromiseOutcome>> await_promise(Start start) {
  namespace asio = runtime::asio;
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::shared_ptr<PromiseOutcome>)>(
      [start = std::move(start)](auto handler) mutable {
        auto* ctx = new PromiseCtx;
        ctx->ex = asio::get_associated_executor(handler, runtime::executor());
        ctx->handler.emplace(std::move(handler));
        gst::PromisePtr p = new_promise(ctx);
        start(p.get());
      },
      asio::use_awaitable);
  // Bound to a name first: GCC 12 may destroy a temporary of a co_await expression twice.
  co_return co_await std::move(op);
}

}  // namespace kiv::rtc
