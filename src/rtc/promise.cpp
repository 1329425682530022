/*
 * Bridges a GstPromise to the handler of one waiting task. new_promise ties the context to the
 * promise; a change of the promise builds an outcome and hands it to complete, and the freeing of
 * the context does the same with an error. Whichever comes first takes the handler, so the later
 * call finds nothing to do.
 */
#include "rtc/promise.hpp"

#include "common/panic.hpp"
#include "rtc/gst_support.hpp"

namespace kiv::rtc {

namespace asio = runtime::asio;

void PromiseCtx::complete(std::shared_ptr<PromiseOutcome> out) {
  std::optional<PromiseHandler> h;
  {
    std::lock_guard lk(m);
    h = std::exchange(handler, std::nullopt);
  }
  if (!h) return;
  // Resumes the waiting task on the runtime, never on webrtcbin's thread.
  asio::post(ex, [h = std::move(*h), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
}

namespace {

void on_promise_changed(GstPromise* p, gpointer data) {
  panic::c_callback([&] {
    auto* ctx = static_cast<PromiseCtx*>(data);
    auto out = std::make_shared<PromiseOutcome>();
    // The promise has already left the pending state when its change function runs, so this reads
    // the result without blocking.
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
      out->replied = true;
      if (const GstStructure* r = gst_promise_get_reply(p)) {
        if (gst_structure_has_field(r, "error")) {
          GError* e = nullptr;
          gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
          out->error = gerror_text(e, "the WebRTC stack reported an error");
        } else {
          // The reply belongs to the promise, so the outcome keeps a copy.
          out->reply.reset(gst_structure_copy(r));
        }
      }
    } else {
      out->error = "the operation was interrupted: the peer connection is closing";
    }
    ctx->complete(std::move(out));
  });
}

void free_promise_ctx(gpointer data) {
  panic::c_callback([&] {
    std::unique_ptr<PromiseCtx> ctx(static_cast<PromiseCtx*>(data));
    auto out = std::make_shared<PromiseOutcome>();
    out->error = "the operation was dropped: the peer connection is closing";
    ctx->complete(std::move(out));
  });
}

}  // namespace

gst::PromisePtr new_promise(PromiseCtx* ctx) {
  return gst::PromisePtr(gst_promise_new_with_change_func(&on_promise_changed, ctx, &free_promise_ctx));
}

}  // namespace kiv::rtc
