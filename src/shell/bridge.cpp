// The kiv:// scheme and the command bridge: assets of the embedded table, "__ipc/<name>" command calls from
// the application's own pages, their replies, and the per-window event outbox behind channels and listeners.
#include "app_log/app_log.hpp"
#include "common/panic.hpp"
#include "shell/app_inner.hpp"
#include "shell/glib_handles.hpp"
#include "shell/main_thread.hpp"

namespace kiv::shell {

namespace {
// One script carries at most about this many bytes of queued events.
constexpr std::size_t kMaxBatchBytes = 1 << 20;

std::string percent_decode(std::string_view s) {
  glib::CharPtr d(g_uri_unescape_string(std::string(s).c_str(), nullptr));
  if (!d) return std::string(s);
  return std::string(d.get());
}

// A string handed to GLib: the bytes own it and free it with themselves.
glib::BytesPtr bytes_owning(std::string text) {
  auto* s = new std::string(std::move(text));
  return glib::BytesPtr(g_bytes_new_with_free_func(
      s->data(), s->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, s));
}

// A finished request's error reply.
void finish_with_error(WebKitURISchemeRequest* req, GQuark domain, int code, const char* text) {
  glib::ErrorPtr e(g_error_new_literal(domain, code, text));
  webkit_uri_scheme_request_finish_error(req, e.get());
}

}  // namespace

void finish_response(WebKitURISchemeRequest* req, Response r) {
  assert_main_thread("finish_response");
  glib::BytesPtr bytes;
  const char* type = "application/json";
  guint status = 200;
  if (!r.ok) {
    status = 400;
    bytes = bytes_owning(json::dump(json::Json(r.error)));
  } else if (r.body->is_json()) {
    bytes = bytes_owning(r.body->text());
  } else {
    type = "application/octet-stream";
    auto* v = new std::vector<std::uint8_t>(std::move(r.body->data()));
    bytes.reset(g_bytes_new_with_free_func(
        v->data(), v->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, v));
  }
  gsize size = g_bytes_get_size(bytes.get());
  glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  glib::ObjectPtr<WebKitURISchemeResponse> resp(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(resp.get(), status, status == 200 ? "OK" : "Bad Request");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are set the content type must be among them.
  soup_message_headers_append(h, "Content-Type", type);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

namespace {

void finish_error(WebKitURISchemeRequest* req, const std::string& text) {
  Response r;
  r.ok = false;
  r.error = text;
  finish_response(req, std::move(r));
}

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* req) {
  std::vector<std::uint8_t> out;
  glib::ObjectPtr<GInputStream> in(webkit_uri_scheme_request_get_http_body(req));
  if (!in) return out;
  std::uint8_t buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in.get(), buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

// Queues one event and posts at most one drain: three calls before the main thread gets to it
// leave three items and one task. False means the outbox was closed and the event is not queued.
bool Outbox::deliver(std::uint64_t id, std::string text) {
  std::unique_lock lk(mutex);
  if (!alive) return false;
  queue.emplace_back(id, std::move(text));
  if (scheduled) return true;
  scheduled = true;
  // Unlocked before posting because drain takes the same mutex; the captured shared pointer keeps
  // the outbox alive until the task has run.
  lk.unlock();
  run_on_main([self = shared_from_this()] { self->drain(); });
  return true;
}

void Outbox::drain() {
  assert_main_thread("Outbox::drain");
  std::deque<std::pair<std::uint64_t, std::string>> items;
  {
    // The queue is taken and the flag cleared under one lock, so an event queued after this point
    // posts its own drain and is not left waiting.
    std::lock_guard lk(mutex);
    items.swap(queue);
    scheduled = false;
    if (!alive) return;
  }
  if (!view) return;
  std::string script;
  // Closes the array and the call, then runs the script. Clearing it makes the next item start a
  // new call, and the last flush does nothing when the loop has just sent everything.
  auto flush = [&] {
    if (script.empty()) return;
    script += "])";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    script.clear();
  };
  for (auto& [id, text] : items) {
    if (script.empty())
      script = "window.__KIV_INTERNALS__&&window.__KIV_INTERNALS__.deliver([";
    else
      script += ',';
    script += '[';
    script += std::to_string(id);
    script += ',';
    // The event text is encoded once more as a string literal: id 7 with text {"a":1} is sent as
    // [7,"{\"a\":1}"].
    script += json::dump(json::Json(text));
    script += ']';
    // Tested after the append, so an event is never split and a batch can pass the limit by its
    // last item.
    if (script.size() > kMaxBatchBytes) flush();
  }
  flush();
}

void Outbox::close() {
  std::lock_guard lk(mutex);
  alive = false;
  queue.clear();
  view = nullptr;
}

// Without a label the event goes to its listeners in every open window. The payload is spliced in
// as it is, so it must already be JSON text: event ready, id 3 and payload [1] give
// {"event":"ready","id":3,"payload":[1]}.
void AppInner::send_event(const std::optional<std::string>& only_label, const std::string& event,
                          const std::string& payload) {
  assert_main_thread("emit");
  auto range = listeners.equal_range(event);
  for (auto it = range.first; it != range.second; ++it) {
    const auto& [label, id] = it->second;
    if (only_label && *only_label != label) continue;
    auto w = windows.find(label);
    if (w == windows.end()) continue;
    std::string text = "{\"event\":" + json::dump(json::Json(event)) + ",\"id\":" + std::to_string(id) +
                       ",\"payload\":" + payload + "}";
    w->second->outbox->deliver(id, std::move(text));
  }
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  panic::c_callback([&] { static_cast<AppInner*>(data)->handle_request(req); });
}

void AppInner::handle_request(WebKitURISchemeRequest* req) {
  assert_main_thread("handle_request");
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (!is_own_uri(uri)) {
    finish_with_error(req, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  constexpr std::string_view ipc = "/__ipc/";
  if (path.rfind(ipc, 0) == 0) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    auto win = view ? by_view(view) : nullptr;
    handle_ipc(req, win, percent_decode(std::string_view(path).substr(ipc.size())));
    return;
  }
  auto served = serve_asset(*context.assets, path);
  if (!served) {
    finish_with_error(req, G_IO_ERROR, G_IO_ERROR_FAILED, served.error().text().c_str());
    return;
  }
  auto bytes = bytes_owning(std::move(served->bytes));
  gsize size = g_bytes_get_size(bytes.get());
  glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(req, stream.get(), static_cast<gint64>(size), served->mime.c_str());
}

void AppInner::handle_ipc(WebKitURISchemeRequest* req, const std::shared_ptr<WindowRec>& win, std::string name) {
  // Calls come only from the application's own pages in its own windows.
  const char* page = win ? webkit_web_view_get_uri(win->view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* sh = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = sh ? soup_message_headers_get_one(sh, "Origin") : nullptr;
  if (!win || !page || !is_own_uri(page) || (origin && std::string_view(origin) != kOrigin) || !method ||
      std::string_view(method) != "POST") {
    log::warn(kShellTarget, "refused a command call from outside the application's pages");
    finish_error(req, "refused: not an application page");
    return;
  }
  Invocation::Headers headers;
  if (sh) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, sh);
    const char* k;
    const char* v;
    while (soup_message_headers_iter_next(&it, &k, &v)) headers[k] = v;
  }
  std::string ctype;
  for (auto& [k, v] : headers)
    if (g_ascii_strcasecmp(k.c_str(), "content-type") == 0) ctype = v;
  auto body = read_body(req);

  g_object_ref(req);
  Reply::Sink sink;
  if (win->ring && is_frame_command(name)) {
    // The ring of the page as it was when it called; the bytes are copied in by the thread that made them.
    sink = [app = weak_from_this(), w = std::weak_ptr<WindowRec>(win), ring = win->ring, req](Response r) {
      answer_frame(app, w, ring, req, std::move(r));
    };
  } else {
    sink = [req](Response r) {
      run_on_main([req, r = std::move(r)]() mutable {
        finish_response(req, std::move(r));
        g_object_unref(req);
      });
    };
  }
  Reply reply(name, std::move(sink));
  std::optional<Invocation> inv;
  if (ctype.rfind("application/json", 0) == 0) {
    auto args = body.empty()
                    ? Result<json::Json>(json::Json::object())
                    : read_json_args(name, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!args) {
      reply.error(args.error().text());
      return;
    }
    inv.emplace(name, std::move(args).value(), std::move(reply));
  } else {
    inv.emplace(name, std::move(body), std::move(headers), std::move(reply));
  }
  // A command that reads headers finds them whatever its body is (and can then say what is wrong with the body).
  if (!inv->is_raw()) inv->set_headers(headers);
  inv->set_origin(win->label, std::make_shared<AppHandle>(shared_from_this()), win->outbox);

  if (name.rfind("plugin:", 0) == 0) {
    run_shell_command(*inv);
    return;
  }
  bool handled = false;
  if (invoke) handled = invoke(*inv);
  if (!handled) inv->reply().error(fmt::format("Command {} not found", name));
}

}  // namespace kiv::shell
