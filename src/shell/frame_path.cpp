// The fast path of frame replies into the page: the web-process extension's folder, one sealed frame ring
// per page (offered to the extension on each page load, again after the web process ended), the page's acks
// that free its slots, and the reply of a frame command: copied into a free slot by the thread that made it,
// announced to the extension by a small message, and answered on the scheme with the slot's token only. The
// scheme carries the bytes when there is no ring; with every slot still held by the page the frame is dropped
// (an empty reply: the page's next call gets the latest frame). Once its ring is mapped the page also makes its
// frame calls through a script message handler instead of the scheme, and gets every answer as a message to
// the extension, which saves the scheme's request machinery per frame.
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <atomic>

#include "app_log/app_log.hpp"
#include "common/panic.hpp"
#include "shell/app_inner.hpp"
#include "shell/frame_ring_layout.hpp"
#include "shell/glib_handles.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_extensions.hpp"

namespace kiv::shell {

namespace fr = frame_ring;

namespace {

// Tokens name replies across every ring and page of the process, so a late frame never answers another call.
std::atomic<std::uint64_t> g_token{0};

struct RingOffer {
  std::weak_ptr<AppInner> app;
  std::weak_ptr<WindowRec> win;
  std::shared_ptr<FrameRing> ring;
};

void on_ring_reply(GObject* source, GAsyncResult* res, gpointer data) {
  panic::c_callback([&] {
    std::unique_ptr<RingOffer> offer(static_cast<RingOffer*>(data));
    GError* raw_err = nullptr;
    glib::ObjectPtr<WebKitUserMessage> reply(
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), res, &raw_err));
    glib::ErrorPtr err(raw_err);
    auto app = offer->app.lock();
    auto win = offer->win.lock();
    bool mapped = reply && std::string_view(webkit_user_message_get_name(reply.get())) == "ok";
    if (mapped && win && win->ring == offer->ring) {
      offer->ring->set_ready();
      log::debug(kShellTarget, "frame ring {} of window {} is mapped", offer->ring->generation(), win->label);
    } else if (!mapped && app && !app->extension_missing_logged) {
      app->extension_missing_logged = true;
      log::warn(kShellTarget,
                "the web-process extension did not take the frame ring ({}): frames travel over the scheme",
                err ? err->message : (reply ? webkit_user_message_get_name(reply.get()) : "no reply"));
    }
  });
}

// A scheme reply that names the token whose bytes the extension hands to the page.
void finish_slot_reply(WebKitURISchemeRequest* req, std::uint64_t token) {
  std::string text = std::to_string(token);
  glib::BytesPtr bytes(g_bytes_new(text.data(), text.size()));
  glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  glib::ObjectPtr<WebKitURISchemeResponse> resp(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(text.size())));
  webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", std::string(fr::kSlotReplyType).c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

Response empty_bytes() {
  Response r;
  r.body = Body::bytes({});
  return r;
}

void finish_on_main(WebKitURISchemeRequest* req, Response r) {
  run_on_main([req, r = std::move(r)]() mutable {
    finish_response(req, std::move(r));
    g_object_unref(req);
  });
}

// Sends the answer of a frame call to the page's extension. Main thread.
void send_call_reply(WebKitWebView* view, std::uint64_t token, fr::CallReply kind, const std::string& text,
                     std::uint32_t gen, std::uint32_t slot, std::uint32_t length,
                     std::vector<std::uint8_t> inline_bytes) {
  // A GVariant string must be valid UTF-8.
  glib::CharPtr valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
  auto* owned = new std::vector<std::uint8_t>(std::move(inline_bytes));
  GVariant* bytes = g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  GVariant* params = g_variant_new("(tusuuu@ay)", static_cast<guint64>(token), static_cast<guint32>(kind), valid.get(),
                                   gen, slot, length, bytes);
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(fr::kCallReplyMessage, params), nullptr, nullptr,
                                       nullptr);
}

// Answers a frame call from any thread: bytes through a free slot of the page's ring when there is one (copied
// here, by the thread that made them), inside the message when the ring cannot take them, nothing when every
// slot is still with the page (the frame is dropped).
void answer_call(std::weak_ptr<AppInner> app, std::weak_ptr<WindowRec> win, std::shared_ptr<FrameRing> ring,
                 std::uint64_t document, std::uint64_t token, Response r) {
  auto send = [win, document](std::uint64_t token, fr::CallReply kind, std::string text, std::uint32_t gen,
                              std::uint32_t slot, std::uint32_t length, std::vector<std::uint8_t> bytes,
                              std::shared_ptr<FrameRing> used) {
    run_on_main([=, text = std::move(text), bytes = std::move(bytes)]() mutable {
      auto w = win.lock();
      if (kind == fr::CallReply::slot && (!w || w->ring != used || !used->ready())) {
        // The page has a new ring (or none) since: the frame is dropped, the page asks again.
        used->release(slot);
        kind = fr::CallReply::empty;
      }
      // The page that called has gone (reloaded, or its process ended): nobody waits for this answer.
      if (w && w->view && w->document == document)
        send_call_reply(w->view, token, kind, text, gen, slot, length, std::move(bytes));
    });
  };
  if (!r.ok) return send(token, fr::CallReply::error, r.error, 0, 0, 0, {}, nullptr);
  if (r.body->is_json()) return send(token, fr::CallReply::json, r.body->text(), 0, 0, 0, {}, nullptr);
  auto& data = r.body->data();
  if (data.empty()) return send(token, fr::CallReply::empty, {}, 0, 0, 0, {}, nullptr);
  std::size_t size = data.size();
  if (!ring || !ring->ready() || size > ring->slot_size()) {
    if (ring && ring->ready() && size <= fr::kMaxSlotBytes) {
      // Larger than the slots: the page gets a ring that fits the next one.
      run_on_main([app, win, ring, size] {
        auto a = app.lock();
        auto w = win.lock();
        if (a && w && w->ring == ring)
          a->offer_ring(w, std::min(fr::kMaxSlotBytes, (size + 0xfffff) & ~std::size_t(0xfffff)));
      });
    }
    return send(token, fr::CallReply::inline_bytes, {}, 0, 0, static_cast<std::uint32_t>(size), std::move(data),
                nullptr);
  }
  auto slot = ring->acquire();
  if (!slot) {
    log::debug(kShellTarget, "every frame slot is still with the page: frame dropped");
    return send(token, fr::CallReply::empty, {}, 0, 0, 0, {}, nullptr);
  }
  ring->write(*slot, data);
  send(token, fr::CallReply::slot, {}, ring->generation(), *slot, static_cast<std::uint32_t>(size), {}, ring);
}

}  // namespace

void AppInner::on_frame_call(const std::shared_ptr<WindowRec>& win, std::string_view text) {
  assert_main_thread("on_frame_call");
  std::vector<std::string> duplicated_in;
  auto call = json::parse(text, duplicated_in);
  // A key given twice in the arguments is answered as an invalid argument below; anywhere else the call is malformed.
  std::optional<std::string> duplicate_arg;
  if (!duplicated_in.empty()) {
    const std::string& where = duplicated_in.front();
    if (where == "/args" || where.starts_with("/args/"))
      duplicate_arg = where.substr(5);
    else
      call = Error("duplicate key");
  }
  const json::Json* cmd = nullptr;
  const json::Json* token = nullptr;
  if (call && call->is_object()) {
    auto c = call->find("cmd");
    auto t = call->find("token");
    if (c != call->end() && c->is_string()) cmd = &*c;
    if (t != call->end() && t->is_number_unsigned()) token = &*t;
  }
  if (!cmd || !token) {
    log::warn(kShellTarget, "window {} sent a malformed frame call", win->label);
    return;
  }
  std::string name = cmd->get<std::string>();
  std::uint64_t tok = token->get<std::uint64_t>();
  Reply reply(name, [app = weak_from_this(), w = std::weak_ptr<WindowRec>(win), ring = win->ring, doc = win->document,
                     tok](Response r) { answer_call(app, w, ring, doc, tok, std::move(r)); });
  if (!is_frame_command(name)) {
    reply.error(fmt::format("Command {} not found", name));
    return;
  }
  if (duplicate_arg) {
    auto strict = json::parse(text, json::Duplicates::reject);
    reply.error(duplicated_arg_error(name, *duplicate_arg, strict ? std::string_view() : strict.error().text()).text());
    return;
  }
  json::Json args = json::Json::object();
  if (auto a = call->find("args"); a != call->end()) args = *a;
  Invocation inv(name, std::move(args), std::move(reply));
  inv.set_origin(win->label, std::make_shared<AppHandle>(shared_from_this()), win->outbox);
  bool handled = invoke && invoke(inv);
  if (!handled) inv.reply().error(fmt::format("Command {} not found", name));
}

void AppInner::set_up_web_extensions() {
  assert_main_thread("set_up_web_extensions");
  frame_commands = context.settings.frame_commands;
  std::filesystem::path dir = context.settings.web_extensions_dir;
  if (dir.empty()) {
    auto res = AppHandle(shared_from_this()).resource_dir();
    if (!res) {
      log::warn(kShellTarget, "no web-process extension: {}", res.error().text());
      return;
    }
    dir = *res / "web-extensions";
  }
  if (auto safe = check_extension_folder(dir); !safe) {
    // WebKit would load every module there into each web process.
    log::warn(kShellTarget, "not loading web-process extensions: {}; frames travel over the scheme",
              safe.error().text());
    return;
  }
  webkit_web_context_set_web_extensions_directory(web_context, dir.c_str());
  extension_folder_set = true;
}

bool AppInner::is_frame_command(const std::string& name) const {
  return std::find(frame_commands.begin(), frame_commands.end(), name) != frame_commands.end();
}

void AppInner::offer_ring(const std::shared_ptr<WindowRec>& win, std::size_t slot_size) {
  assert_main_thread("offer_ring");
  if (win->ring) win->ring->retire();
  win->ring = nullptr;
  if (!extension_folder_set || !win->view || frame_commands.empty()) return;
  auto ring = FrameRing::create(fr::kSlotCount, slot_size);
  if (!ring) {
    log::warn(kShellTarget, "no frame ring for window {}: {}", win->label, ring.error().text());
    return;
  }
  win->ring = *ring;
  win->ring_slot_size = slot_size;
  glib::ObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  GError* raw_err = nullptr;
  if (g_unix_fd_list_append(fds.get(), (*ring)->fd(), &raw_err) < 0) {
    glib::ErrorPtr err(raw_err);
    log::warn(kShellTarget, "no frame ring for window {}: {}", win->label, err->message);
    win->ring = nullptr;
    return;
  }
  GVariant* params =
      g_variant_new("(uuu)", (*ring)->generation(), (*ring)->slot_count(), static_cast<guint32>((*ring)->slot_size()));
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list(fr::kRingMessage, params, fds.get());
  fds.reset();
  webkit_web_view_send_message_to_page(win->view, msg, nullptr, on_ring_reply,
                                       new RingOffer{weak_from_this(), win, *ring});
}

void AppInner::on_frame_ack(const std::shared_ptr<WindowRec>& win, std::string_view text) {
  assert_main_thread("on_frame_ack");
  auto ack = fr::parse_ack(text);
  if (!ack) {
    log::warn(kShellTarget, "window {} sent a malformed frame ack", win->label);
    return;
  }
  // An ack of an earlier ring is moot: that ring went with its page.
  if (win->ring && win->ring->generation() == ack->generation) win->ring->release(ack->slot);
}

void answer_frame(std::weak_ptr<AppInner> app, std::weak_ptr<WindowRec> win, std::shared_ptr<FrameRing> ring,
                  WebKitURISchemeRequest* req, Response r) {
  if (!r.ok || r.body->is_json() || r.body->data().size() < fr::kMinRingBytes || !ring->ready())
    return finish_on_main(req, std::move(r));
  std::size_t size = r.body->data().size();
  if (size > ring->slot_size()) {
    // Larger than the slots: this one goes over the scheme, and the page gets a ring that fits the next.
    if (size <= fr::kMaxSlotBytes) {
      run_on_main([app, win, ring, size] {
        auto a = app.lock();
        auto w = win.lock();
        if (a && w && w->ring == ring)
          a->offer_ring(w, std::min(fr::kMaxSlotBytes, (size + 0xfffff) & ~std::size_t(0xfffff)));
      });
    }
    return finish_on_main(req, std::move(r));
  }
  auto slot = ring->acquire();
  if (!slot) {
    log::debug(kShellTarget, "every frame slot is still with the page: frame dropped");
    return finish_on_main(req, empty_bytes());
  }
  ring->write(*slot, r.body->data());
  r.body->data() = {};
  run_on_main([win, ring, req, slot = *slot, size] {
    auto w = win.lock();
    if (!w || w->ring != ring || !ring->ready() || !w->view) {
      // The page has a new ring (or none): the frame is dropped, the page asks again.
      ring->release(slot);
      finish_response(req, empty_bytes());
    } else {
      std::uint64_t token = ++g_token;
      GVariant* params =
          g_variant_new("(uuut)", ring->generation(), slot, static_cast<guint32>(size), static_cast<guint64>(token));
      webkit_web_view_send_message_to_page(w->view, webkit_user_message_new(fr::kFrameMessage, params), nullptr,
                                           nullptr, nullptr);
      finish_slot_reply(req, token);
    }
    g_object_unref(req);
  });
}

}  // namespace kiv::shell
