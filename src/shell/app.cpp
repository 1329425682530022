#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "app_log/app_log.hpp"
#include "common/env.hpp"
#include "shell/main_thread.hpp"

namespace kiv::shell {

namespace {
constexpr std::string_view kTarget = "kiv_zuvu_agent::shell";
// One script carries at most about this many bytes of queued events.
constexpr std::size_t kMaxBatchBytes = 1 << 20;
}  // namespace

bool is_own_uri(std::string_view uri) {
  // kiv://localhost followed by nothing, a path, a query or a fragment: no user, no port, no other host.
  constexpr std::string_view base = "kiv://localhost";
  if (uri.substr(0, base.size()) != base) return false;
  if (uri.size() == base.size()) return true;
  char c = uri[base.size()];
  return c == '/' || c == '?' || c == '#';
}

// Queued events of one window, delivered in order by one script per batch on the main thread.
struct Outbox : ChannelSink, std::enable_shared_from_this<Outbox> {
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, std::string>> queue;
  bool scheduled = false;
  bool alive = true;
  WebKitWebView* view = nullptr;  // main thread only; cleared when the window goes

  bool deliver(std::uint64_t id, std::string text) override {
    std::unique_lock lk(mutex);
    if (!alive) return false;
    queue.emplace_back(id, std::move(text));
    if (scheduled) return true;
    scheduled = true;
    lk.unlock();
    run_on_main([self = shared_from_this()] { self->drain(); });
    return true;
  }

  void drain() {
    assert_main_thread("Outbox::drain");
    std::deque<std::pair<std::uint64_t, std::string>> items;
    {
      std::lock_guard lk(mutex);
      items.swap(queue);
      scheduled = false;
      if (!alive) return;
    }
    if (!view) return;
    std::string script;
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
      script += json::dump(json::Json(text));
      script += ']';
      if (script.size() > kMaxBatchBytes) flush();
    }
    flush();
  }

  void close() {
    std::lock_guard lk(mutex);
    alive = false;
    queue.clear();
    view = nullptr;
  }
};

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Outbox> outbox;
};

struct AppInner : std::enable_shared_from_this<AppInner> {
  AppContext context;
  std::shared_ptr<ManagedStates> states;
  std::vector<Plugin> plugins;
  InvokeHandler invoke;
  WebViewHook webview_hook;
  PermissionHook permission_hook;
  SetupHook setup;
  ExternalLinkHook external;
  RunEventHandler on_event;

  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::map<std::string, std::shared_ptr<WindowRec>> windows;  // main thread
  // Listeners: event name -> (window label, callback id).
  std::multimap<std::string, std::pair<std::string, std::uint64_t>> listeners;  // main thread
  int exit_code = 0;
  bool exiting = false;
  bool restart_requested = false;
  // The program as started: a restart after an update runs the new program installed at this path.
  std::string program;
  std::atomic<bool> ended{false};

  std::shared_ptr<WindowRec> by_view(WebKitWebView* v) {
    for (auto& [_, w] : windows)
      if (w->view == v) return w;
    return nullptr;
  }

  void send_event(const std::optional<std::string>& only_label, const std::string& event, const std::string& payload) {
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

  void request_exit(int code) {
    assert_main_thread("exit");
    if (exiting) return;
    exiting = true;
    exit_code = code;
    AppHandle h(shared_from_this());
    if (on_event) on_event(h, RunEvent::exit);
    ended.store(true);
    if (loop) g_main_loop_quit(loop);
  }

  void remove_window(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    it->second->outbox->close();
    windows.erase(it);
    drop_listeners(label);
    if (windows.empty()) request_exit(0);
  }

  // Forgets the listeners of window `label`: its page has gone.
  void drop_listeners(const std::string& label) {
    std::erase_if(listeners, [&](const auto& l) { return l.second.first == label; });
  }

  Result<void> create_window(const WindowSettings& w);
  void handle_request(WebKitURISchemeRequest* req);
  void handle_ipc(WebKitURISchemeRequest* req, const std::shared_ptr<WindowRec>& win, std::string name);
  void run_shell_command(Invocation& inv);
};

namespace {

std::string percent_decode(std::string_view s) {
  gchar* d = g_uri_unescape_string(std::string(s).c_str(), nullptr);
  if (!d) return std::string(s);
  std::string out(d);
  g_free(d);
  return out;
}

// A string handed to GLib: the bytes own it and free it with themselves.
GBytes* bytes_owning(std::string text) {
  auto* s = new std::string(std::move(text));
  return g_bytes_new_with_free_func(s->data(), s->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, s);
}

void finish_response(WebKitURISchemeRequest* req, Response r) {
  assert_main_thread("finish_response");
  GBytes* bytes = nullptr;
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
    bytes = g_bytes_new_with_free_func(v->data(), v->size(),
                                       [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, v);
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, status, status == 200 ? "OK" : "Bad Request");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are set the content type must be among them.
  soup_message_headers_append(h, "Content-Type", type);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void finish_error(WebKitURISchemeRequest* req, const std::string& text) {
  Response r;
  r.ok = false;
  r.error = text;
  finish_response(req, std::move(r));
}

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* req) {
  std::vector<std::uint8_t> out;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return out;
  std::uint8_t buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  g_object_unref(in);
  return out;
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  static_cast<AppInner*>(data)->handle_request(req);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string u = uri ? uri : "";
  // about:blank and about:srcdoc frames inherit the page's origin (or get an opaque one when sandboxed).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_uri(u) || u == "about:blank" || u == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Any other origin stays out of the application's windows; a link the user followed opens in the browser.
  webkit_policy_decision_ignore(decision);
  bool user = webkit_navigation_action_is_user_gesture(nav) ||
              webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (user && app->external && !is_own_uri(u)) {
    app->external(u);
  } else {
    log::warn(kTarget, "refused navigation to {}", u);
  }
  return TRUE;
}

PermissionAnswer ask(AppInner* app, const WebView& wv, PermissionKind k) {
  return app->permission_hook ? app->permission_hook(wv, k) : PermissionAnswer::default_answer;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_own_uri(uri)) {
    // Only the application's own pages get anything.
    webkit_permission_request_deny(request);
    return TRUE;
  }
  auto win = app->by_view(view);
  WebView wv{win ? win->label : std::string(), view};
  std::vector<PermissionKind> kinds;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(um)) {
      kinds.push_back(PermissionKind::DisplayCapture);
    } else {
      if (webkit_user_media_permission_is_for_audio_device(um)) kinds.push_back(PermissionKind::Microphone);
      if (webkit_user_media_permission_is_for_video_device(um)) kinds.push_back(PermissionKind::Camera);
    }
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::Geolocation);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::Notifications);
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::PointerLock);
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::ClipboardRead);
  } else if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::MediaKeySystemAccess);
  }
  if (kinds.empty()) return FALSE;
  bool all_allowed = true;
  for (auto k : kinds) {
    auto a = ask(app, wv, k);
    if (a == PermissionAnswer::deny) {
      webkit_permission_request_deny(request);
      return TRUE;
    }
    if (a != PermissionAnswer::allow) all_allowed = false;
  }
  if (all_allowed) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;  // the next handler, or the web view's default, decides
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the old page's listeners have gone with it.
  auto* app = static_cast<AppInner*>(data);
  if (auto win = app->by_view(view)) app->drop_listeners(win->label);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

struct DestroyData {
  std::weak_ptr<AppInner> app;
  std::string label;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  if (auto app = d->app.lock()) app->remove_window(d->label);
}

std::string internals_script(const std::string& label, const std::string& version) {
  return "(function(){const cbs=new Map();let next=1;"
         "Object.defineProperty(window,'__KIV_INTERNALS__',{value:Object.freeze({"
         "label:" + json::dump(json::Json(label)) + ",version:" + json::dump(json::Json(version)) + ","
         "register(fn){const id=next++;cbs.set(id,fn);return id;},"
         "unregister(id){cbs.delete(id);},"
         "deliver(batch){for(const [id,text] of batch){const fn=cbs.get(id);if(!fn)continue;"
         "try{fn(JSON.parse(text));}catch(e){console.error(e);}}}"
         "})});})();";
}

bool valid_label(std::string_view l) {
  if (l.empty()) return false;
  return std::all_of(l.begin(), l.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

}  // namespace

Result<void> AppInner::create_window(const WindowSettings& w) {
  assert_main_thread("create_window");
  if (!valid_label(w.label)) return Error(fmt::format("invalid window label `{}`", w.label));
  if (windows.count(w.label)) return Error(fmt::format("a webview with label `{}` already exists", w.label));
  if (exiting) return Error("the application is exiting");

  auto rec = std::make_shared<WindowRec>();
  rec->label = w.label;
  rec->outbox = std::make_shared<Outbox>();

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string js = internals_script(w.label, context.settings.version);
  const char* allow[] = {"kiv://localhost/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // Media may play without a gesture in every web view: on WebKitGTK that is a policy fixed at creation.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            ucm, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  rec->view = view;
  rec->outbox->view = view;

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = win;
  gtk_window_set_title(GTK_WINDOW(win), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(w.width), static_cast<int>(w.height));
  if (w.min_width > 0 || w.min_height > 0) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(w.min_width);
    g.min_height = static_cast<int>(w.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(win), w.resizable);
  if (w.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect_data(win, "destroy", G_CALLBACK(on_window_destroy), new DestroyData{weak_from_this(), w.label},
                        [](gpointer d, GClosure*) { delete static_cast<DestroyData*>(d); }, GConnectFlags(0));
  windows[w.label] = rec;

  if (webview_hook) {
    AppHandle h(shared_from_this());
    webview_hook(h, WebView{w.label, view});
  }

  std::string page = w.page;
  std::string uri = is_own_uri(page) ? page : std::string(kOrigin) + "/" + (page.rfind('/', 0) == 0 ? page.substr(1) : page);
  webkit_web_view_load_uri(view, uri.c_str());
  if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  if (w.visible) {
    gtk_widget_show_all(win);
    if (w.focus) gtk_window_present(GTK_WINDOW(win));
  }
  return ok();
}

void AppInner::handle_request(WebKitURISchemeRequest* req) {
  assert_main_thread("handle_request");
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (!is_own_uri(uri)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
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
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().text().c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  GBytes* bytes = bytes_owning(std::move(served->bytes));
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(req, stream, static_cast<gint64>(size), served->mime.c_str());
  g_object_unref(stream);
}

void AppInner::handle_ipc(WebKitURISchemeRequest* req, const std::shared_ptr<WindowRec>& win, std::string name) {
  // Calls come only from the application's own pages in its own windows.
  const char* page = win ? webkit_web_view_get_uri(win->view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* sh = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = sh ? soup_message_headers_get_one(sh, "Origin") : nullptr;
  if (!win || !page || !is_own_uri(page) || (origin && std::string_view(origin) != kOrigin) || !method ||
      std::string_view(method) != "POST") {
    log::warn(kTarget, "refused a command call from outside the application's pages");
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
  Reply reply(name, [req](Response r) {
    run_on_main([req, r = std::move(r)]() mutable {
      finish_response(req, std::move(r));
      g_object_unref(req);
    });
  });
  std::optional<Invocation> inv;
  if (ctype.rfind("application/json", 0) == 0) {
    auto args = body.empty() ? Result<json::Json>(json::Json::object())
                             : json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                           json::Duplicates::keep_last);
    if (!args) {
      reply.error(fmt::format("invalid JSON arguments for command {}: {}", name, args.error().text()));
      return;
    }
    inv.emplace(name, std::move(args).value(), std::move(reply));
  } else {
    inv.emplace(name, std::move(body), std::move(headers), std::move(reply));
  }
  inv->set_origin(win->label, std::make_shared<AppHandle>(shared_from_this()), states, win->outbox);

  if (name.rfind("plugin:", 0) == 0) {
    run_shell_command(*inv);
    return;
  }
  bool handled = false;
  if (invoke) handled = invoke(*inv);
  if (!handled) inv->reply().error(fmt::format("Command {} not found", name));
}

namespace {

Result<std::string> target_label(Invocation& inv) {
  auto v = inv.args().find("label");
  if (v == inv.args().end() || v->is_null()) return inv.window_label();
  return inv.string_arg("label");
}

}  // namespace

void AppInner::run_shell_command(Invocation& inv) {
  const std::string& name = inv.name();
  const char* page = nullptr;
  if (auto w = windows.find(inv.window_label()); w != windows.end()) page = webkit_web_view_get_uri(w->second->view);
  if (!shell_command_allowed(context.permissions, name, inv.window_label(), page && is_own_uri(page))) {
    inv.reply().error(fmt::format("{} not allowed for window `{}`", name, inv.window_label()));
    return;
  }
  auto bar = name.find('|');
  std::string area = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  std::string cmd = bar == std::string::npos ? std::string() : name.substr(bar + 1);
  AppHandle h(shared_from_this());
  auto& reply = inv.reply();

  auto with_window = [&](auto fn) {
    auto label = target_label(inv);
    if (!label) return (void)reply.error(label.error().text());
    auto w = windows.find(*label);
    if (w == windows.end()) return (void)reply.error(fmt::format("window not found: {}", *label));
    fn(*w->second);
  };

  if (area == "app") {
    if (cmd == "version") return (void)reply.ok(Body::json(json::Json(context.settings.version)));
    if (cmd == "name") return (void)reply.ok(Body::json(json::Json(context.settings.product_name)));
    if (cmd == "identifier") return (void)reply.ok(Body::json(json::Json(context.settings.identifier)));
  } else if (area == "event") {
    if (cmd == "listen") {
      auto event = inv.string_arg("event");
      if (!event) return (void)reply.error(event.error().text());
      auto ch = inv.channel_arg("handler");
      if (!ch) return (void)reply.error(ch.error().text());
      listeners.emplace(*event, std::make_pair(inv.window_label(), ch->id()));
      return (void)reply.ok(Body::json(json::Json(ch->id())));
    }
    if (cmd == "unlisten") {
      auto event = inv.string_arg("event");
      if (!event) return (void)reply.error(event.error().text());
      auto id = inv.arg_with<std::uint64_t>("eventId", [](const json::Json& v) { return json::to_uint<std::uint64_t>(v); });
      if (!id) return (void)reply.error(id.error().text());
      auto range = listeners.equal_range(*event);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second.first == inv.window_label() && it->second.second == *id) {
          listeners.erase(it);
          break;
        }
      return (void)reply.ok(Body::null());
    }
    if (cmd == "emit" || cmd == "emit_to") {
      auto event = inv.string_arg("event");
      if (!event) return (void)reply.error(event.error().text());
      auto p = inv.args().find("payload");
      std::string payload = p == inv.args().end() ? "null" : json::dump(*p);
      std::optional<std::string> only;
      if (cmd == "emit_to") {
        auto t = inv.string_arg("target");
        if (!t) return (void)reply.error(t.error().text());
        only = *t;
      }
      send_event(only, *event, payload);
      return (void)reply.ok(Body::null());
    }
  } else if (area == "window") {
    if (cmd == "get_all_windows") {
      json::Json list = json::Json::array();
      for (auto& [label, _] : windows) list.push_back(label);
      return (void)reply.ok(Body::json(list));
    }
    if (cmd == "show")
      return with_window([&](WindowRec& w) { gtk_widget_show_all(w.window); reply.ok(Body::null()); });
    if (cmd == "set_focus")
      return with_window([&](WindowRec& w) { gtk_window_present(GTK_WINDOW(w.window)); reply.ok(Body::null()); });
    if (cmd == "unminimize")
      return with_window([&](WindowRec& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); reply.ok(Body::null()); });
    if (cmd == "set_fullscreen")
      return with_window([&](WindowRec& w) {
        auto v = inv.bool_arg("value");
        if (!v) return (void)reply.error(v.error().text());
        if (*v)
          gtk_window_fullscreen(GTK_WINDOW(w.window));
        else
          gtk_window_unfullscreen(GTK_WINDOW(w.window));
        reply.ok(Body::null());
      });
    if (cmd == "inner_size")
      return with_window([&](WindowRec& w) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        json::OJson j = json::OJson::object();
        j["width"] = width;
        j["height"] = height;
        reply.ok(Body::json(j));
      });
    if (cmd == "title")
      return with_window([&](WindowRec& w) {
        reply.ok(Body::json(json::Json(std::string(gtk_window_get_title(GTK_WINDOW(w.window))))));
      });
    if (cmd == "is_fullscreen")
      return with_window([&](WindowRec& w) {
        GdkWindow* g = gtk_widget_get_window(w.window);
        bool fs = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN);
        reply.ok(Body::json(json::Json(fs)));
      });
    if (cmd == "close" || cmd == "destroy")
      return with_window([&](WindowRec& w) {
        reply.ok(Body::null());
        GtkWidget* g = w.window;
        // After the reply has gone out: the window's page ends with it.
        run_on_main([g] { gtk_widget_destroy(g); });
      });
  } else if (area == "webview") {
    if (cmd == "create_webview_window") {
      auto o = inv.value_arg("options");
      if (!o) return (void)reply.error(o.error().text());
      if (!o->is_object()) return (void)reply.error("invalid window options");
      WindowSettings w;
      auto str = [&](const char* k, std::string& out) {
        if (auto it = o->find(k); it != o->end() && it->is_string()) out = it->get<std::string>();
      };
      auto num = [&](const char* k, double& out) {
        if (auto it = o->find(k); it != o->end() && it->is_number()) out = it->get<double>();
      };
      auto flag = [&](const char* k, bool& out) {
        if (auto it = o->find(k); it != o->end() && it->is_boolean()) out = it->get<bool>();
      };
      str("label", w.label);
      str("url", w.page);
      str("title", w.title);
      num("width", w.width);
      num("height", w.height);
      num("minWidth", w.min_width);
      num("minHeight", w.min_height);
      flag("center", w.center);
      flag("resizable", w.resizable);
      flag("visible", w.visible);
      flag("focus", w.focus);
      flag("fullscreen", w.fullscreen);
      if (w.page.empty()) w.page = "index.html";
      if (w.page.find("://") != std::string::npos && !is_own_uri(w.page))
        return (void)reply.error("a window may only show the application's own pages");
      auto r = create_window(w);
      if (!r) return (void)reply.error(r.error().text());
      return (void)reply.ok(Body::null());
    }
  } else {
    for (auto& p : plugins)
      if (p.name == area) return p.handle(h, inv, cmd);
  }
  reply.error(fmt::format("Command {} not found", name));
}

Plugin process_plugin() {
  return Plugin{"process", [](AppHandle& app, Invocation& inv, std::string_view cmd) {
                  if (cmd == "restart") {
                    inv.reply().ok(Body::null());
                    // Let the reply reach the page before the loop ends.
                    run_on_main([app]() mutable { app.restart(); });
                    return;
                  }
                  if (cmd == "exit") {
                    int code = 0;
                    if (auto c = inv.args().find("code"); c != inv.args().end() && c->is_number_integer())
                      code = c->get<int>();
                    inv.reply().ok(Body::null());
                    run_on_main([app, code]() mutable { app.exit(code); });
                    return;
                  }
                  inv.reply().error(fmt::format("Command {} not found", inv.name()));
                }};
}

const AppContext& AppHandle::context() const { return inner_->context; }
const ManagedStates& AppHandle::states() const { return *inner_->states; }

void AppHandle::emit(std::string event, std::string payload) {
  run_on_main([inner = inner_, event = std::move(event), payload = std::move(payload)] {
    inner->send_event(std::nullopt, event, payload);
  });
}

void AppHandle::emit_to(std::string label, std::string event, std::string payload) {
  run_on_main([inner = inner_, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
    inner->send_event(label, event, payload);
  });
}

void AppHandle::exit(int code) {
  run_on_main([inner = inner_, code] { inner->request_exit(code); });
}

void AppHandle::restart() {
  run_on_main([inner = inner_] {
    inner->restart_requested = true;
    inner->request_exit(0);
  });
}

bool AppHandle::with_webview(const std::string& label, std::function<void(WebKitWebView*)> fn) {
  if (inner_->ended.load()) return false;
  run_on_main([inner = inner_, label, fn = std::move(fn)] {
    auto w = inner->windows.find(label);
    if (w != inner->windows.end()) fn(w->second->view);
  });
  return true;
}

Result<void> AppHandle::create_window(const WindowSettings& w) { return inner_->create_window(w); }

std::vector<std::string> AppHandle::window_labels() const {
  assert_main_thread("window_labels");
  std::vector<std::string> out;
  for (auto& [l, _] : inner_->windows) out.push_back(l);
  return out;
}

Builder::Builder() : states_(std::make_shared<ManagedStates>()) {}
Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
  invoke_ = std::move(h);
  return *this;
}
Builder& Builder::on_webview_created(WebViewHook h) {
  webview_hook_ = std::move(h);
  return *this;
}
Builder& Builder::on_permission(PermissionHook h) {
  permission_hook_ = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHook h) {
  setup_ = std::move(h);
  return *this;
}
Builder& Builder::on_external_link(ExternalLinkHook h) {
  external_ = std::move(h);
  return *this;
}

namespace {
// A user folder: $<var> when it is an absolute path, else <home_rel> under HOME; none without either.
std::optional<std::string> user_folder(const char* var, std::string_view home_rel) {
  auto x = env::get(var);
  if (x && !x->empty() && x->front() == '/') return *x;
  auto h = env::get("HOME");
  if (!h) return std::nullopt;
  return *h + std::string(home_rel);
}
// The same, relative to the working folder when there is no home either.
std::string user_folder_or_here(const char* var, std::string_view home_rel) {
  return user_folder(var, home_rel).value_or("." + std::string(home_rel));
}
}  // namespace

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  auto data = user_folder("XDG_DATA_HOME", "/.local/share");
  if (!data) return Error("unknown home directory");
  return std::filesystem::path(*data) / context().settings.identifier;
}

Result<std::filesystem::path> AppHandle::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(fmt::format("cannot find the running program: {}", ec.message()));
  auto dir = exe.parent_path();
  if (dir.filename() == "bin") return dir.parent_path() / "lib" / context().package.executable;
  return dir;
}

Result<App> Builder::build(AppContext context) {
  mark_main_thread();
  if (!context.assets) return Error("the application context has no asset table");
  // The DMA-BUF renderer costs about 100 MB per process and fails on servers without GPU buffers.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) return Error("failed to initialize GTK: cannot open the display");

  auto inner = std::make_shared<AppInner>();
  inner->context = std::move(context);
  inner->states = states_;
  inner->plugins = plugins_;
  inner->invoke = invoke_;
  inner->webview_hook = webview_hook_;
  inner->permission_hook = permission_hook_;
  inner->setup = setup_;
  inner->external = external_;
  std::error_code exe_ec;
  inner->program = std::filesystem::read_symlink("/proc/self/exe", exe_ec).string();

  g_set_prgname(inner->context.settings.identifier.c_str());
  g_set_application_name(inner->context.settings.product_name.c_str());
  const auto& icon = inner->context.default_icon;
  if (icon.width && icon.height && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
    GBytes* b = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                              static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    g_bytes_unref(b);
  }

  const std::string& id = inner->context.settings.identifier;
  std::string base = user_folder_or_here("XDG_DATA_HOME", "/.local/share") + "/" + id + "/webview";
  std::string cache = user_folder_or_here("XDG_CACHE_HOME", "/.cache") + "/" + id + "/webview";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                 "base-cache-directory", cache.c_str(), nullptr);
  inner->web_context = webkit_web_context_new_with_website_data_manager(dm);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(dm);
  webkit_web_context_register_uri_scheme(inner->web_context, std::string(kScheme).c_str(), on_scheme_request,
                                         inner.get(), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(inner->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "kiv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "kiv");

  for (const auto& w : inner->context.settings.windows) {
    auto r = inner->create_window(w);
    if (!r) return r.error();
  }
  return App(inner);
}

App::App(std::shared_ptr<AppInner> inner) : handle_(std::move(inner)) {}

int App::run(RunEventHandler on_event) {
  assert_main_thread("App::run");
  AppInner& in = handle_.inner();
  in.on_event = std::move(on_event);
  in.loop = g_main_loop_new(nullptr, FALSE);
  auto shared = in.shared_from_this();
  // The setup hook runs once, when the loop has started.
  run_on_main([shared] {
    AppHandle h(shared);
    if (shared->setup) shared->setup(h);
    if (shared->on_event) shared->on_event(h, RunEvent::ready);
  });
  if (!in.exiting) g_main_loop_run(in.loop);
  g_main_loop_unref(in.loop);
  in.loop = nullptr;
  if (in.restart_requested) {
    if (!in.program.empty()) {
      char* args[] = {in.program.data(), nullptr};
      ::execv(in.program.c_str(), args);
    }
    log::error(kTarget, "restart failed");
  }
  return in.exit_code;
}

}  // namespace kiv::shell
