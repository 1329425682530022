// The application's windows: a GTK window holding one web view per label, the navigation policy (only the
// application's own pages inside, links the user follows to the browser), the permissions asked per window,
// and what happens when a window goes.
#include <algorithm>

#include "app_log/app_log.hpp"
#include "common/panic.hpp"
#include "shell/app_inner.hpp"
#include "shell/frame_ring_layout.hpp"
#include "shell/glib_handles.hpp"
#include "shell/main_thread.hpp"
#include "shell/native_view.hpp"

namespace kiv::shell {

bool is_own_uri(std::string_view uri) {
  // kiv://localhost followed by nothing, a path, a query or a fragment: no user, no port, no other host.
  constexpr std::string_view base = "kiv://localhost";
  if (uri.substr(0, base.size()) != base) return false;
  if (uri.size() == base.size()) return true;
  // In range: the prefix matched and the sizes differ, so the text is longer than the base.
  char c = uri[base.size()];
  return c == '/' || c == '?' || c == '#';
}

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return panic::c_callback<gboolean>(TRUE, [&]() -> gboolean {
    auto* app = static_cast<AppInner*>(data);
    // Other decision types, such as responses, go back to WebKit's own handling. The cast below is
    // valid for the two types let through here, so this check has to come first.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    // A missing URI becomes the empty string, which matches none of the accepted forms and is
    // refused.
    std::string u = uri ? uri : "";
    // about:blank and about:srcdoc frames inherit the page's origin (or get an opaque one when sandboxed).
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_own_uri(u) || u == "about:blank" || u == "about:srcdoc")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Any other origin stays out of the application's windows; a link the user followed opens in the browser.
    webkit_policy_decision_ignore(decision);
    // Either sign of a user's action is enough: a gesture behind the navigation, or a clicked
    // link.
    bool user = webkit_navigation_action_is_user_gesture(nav) ||
                webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (user && app->external && !is_own_uri(u)) {
      app->external(u);
    } else {
      log::warn(kShellTarget, "refused navigation to {}", u);
    }
    return TRUE;
  });
}

// With no hook installed each question gets default_answer, which on_permission treats as neither
// a grant nor a refusal.
PermissionAnswer ask(AppInner* app, const WebView& wv, PermissionKind k) {
  return app->permission_hook ? app->permission_hook(wv, k) : PermissionAnswer::default_answer;
}

// Turns the request into the kinds it covers and asks about them one by one. For a request for
// microphone and camera, allow plus allow grants it, allow plus deny denies it, and allow plus
// default_answer returns FALSE with the request untouched.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  return panic::c_callback<gboolean>(FALSE, [&]() -> gboolean {
    auto* app = static_cast<AppInner*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_own_uri(uri)) {
      // Only the application's own pages get anything.
      webkit_permission_request_deny(request);
      return TRUE;
    }
    auto win = app->by_view(view);
    // A view with no record gives an empty label. It cannot be mistaken for a real window, since
    // valid_label refuses empty labels.
    WebView wv{win ? win->label : std::string()};
    std::vector<PermissionKind> kinds;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      // A display request is asked about as DisplayCapture alone; the microphone and camera
      // questions belong to device requests, which may raise both.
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
    // This exit must stay ahead of the loop: with no kinds the loop would not run, all_allowed
    // would still be true, and an unrecognised request would be granted.
    if (kinds.empty()) return FALSE;
    bool all_allowed = true;
    for (auto k : kinds) {
      auto a = ask(app, wv, k);
      // One refusal settles the whole request, because WebKit takes a single answer for all its
      // parts; the hook is not asked about the remaining kinds.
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
  });
}

// WebKit reports the commit before the finish. The commit is where the new document replaces the
// old one, so the per-document state is renewed there and not at the start of the load, when the
// old page is still in place.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  panic::c_callback([&] {
    auto* app = static_cast<AppInner*>(data);
    auto win = app->by_view(view);
    if (!win) return;
    // A load that got to its end clears the count, so the reload limit applies to process ends
    // with no finished load between them.
    if (ev == WEBKIT_LOAD_FINISHED) win->crash_reloads = 0;
    if (ev != WEBKIT_LOAD_COMMITTED) return;
    // A new document: the old page's listeners have gone with it, and it gets a frame ring of its own.
    app->drop_listeners(win->label);
    // The count moves on here and when the web process ends, so a number noted for an earlier
    // document no longer matches.
    ++win->document;
    // A slot size already recorded for the window carries over to the next document; zero means
    // none is recorded, and the initial size is used.
    app->offer_ring(win, win->ring_slot_size ? win->ring_slot_size : frame_ring::kInitialSlotBytes);
  });
}

// A crashed (or killed) web process leaves an empty view: the page is loaded again, which also gives it a new
// frame ring. A page that ends its process again before it has loaded is not retried for ever.
constexpr int kMaxCrashReloads = 3;

// Only cleans up and asks for the reload; the new ring comes from on_load_changed once the
// reloaded page commits. Starting from zero, the first three ends reload the page and raise
// crash_reloads to 3, and a fourth without a finished load between is only logged.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  panic::c_callback([&] {
    auto* app = static_cast<AppInner*>(data);
    auto win = app->by_view(view);
    if (!win) return;
    // The ring is retired while the record still points to it, then the pointer is cleared so that
    // nothing reached through the record uses the ended document's ring.
    if (win->ring) win->ring->retire();
    win->ring = nullptr;
    ++win->document;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    // During exit the page is not brought back, since its window is about to go as well.
    if (app->exiting || win->crash_reloads >= kMaxCrashReloads) {
      log::warn(kShellTarget, "the web process of window {} {}", win->label, why);
      return;
    }
    ++win->crash_reloads;
    log::warn(kShellTarget, "the web process of window {} {}; loading the page again", win->label, why);
    webkit_web_view_reload(view);
  });
}

// Lives as long as the signal connection on the content manager. The pointers are weak so that
// this connection keeps neither the application nor the window record alive; each message locks
// both for the length of its own handling.
struct PageMessageData {
  std::weak_ptr<AppInner> app;
  std::weak_ptr<WindowRec> win;
};

// Receives the "gen:slot" text that the page script posts when it is done with a slot. The text is
// passed on unparsed, and only if the window still exists, shows one of the application's pages
// and sent a string.
void on_frame_ack_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  panic::c_callback([&] {
    auto* d = static_cast<PageMessageData*>(data);
    auto app = d->app.lock();
    auto win = d->win.lock();
    // remove_window clears the view, so a message that comes after it stops here even if someone
    // still holds the record.
    if (!app || !win || !win->view) return;
    const char* uri = webkit_web_view_get_uri(win->view);
    if (!uri || !is_own_uri(uri)) return;
    // The value belongs to the result and is not released here. The string made from it further
    // down is a new allocation, which the CharPtr owns.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!v || !jsc_value_is_string(v)) return;
    glib::CharPtr text(jsc_value_to_string(v));
    app->on_frame_ack(win, text ? text.get() : "");
  });
}

// Receives the JSON text {cmd,args,token} posted by frameCall in the page script. The token lets
// the script's callAnswered find the promise that waits for the answer.
void on_frame_call_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  panic::c_callback([&] {
    auto* d = static_cast<PageMessageData*>(data);
    auto app = d->app.lock();
    auto win = d->win.lock();
    if (!app || !win || !win->view) return;
    const char* uri = webkit_web_view_get_uri(win->view);
    if (!uri || !is_own_uri(uri)) {
      log::warn(kShellTarget, "refused a command call from outside the application's pages");
      return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!v || !jsc_value_is_string(v)) return;
    glib::CharPtr text(jsc_value_to_string(v));
    app->on_frame_call(win, text ? text.get() : "");
  });
}

// Returning null tells WebKit that no new web view is made, so a page cannot open a window of its
// own; windows come from create_window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Holds its own copy of the label, so the destroy handler needs no window record to know which
// window went.
struct DestroyData {
  std::weak_ptr<AppInner> app;
  std::string label;
};

// Safe to run for a window already taken out of the map, as remove_window returns at once for an
// unknown label.
void on_window_destroy(GtkWidget*, gpointer data) {
  panic::c_callback([&] {
    auto* d = static_cast<DestroyData*>(data);
    if (auto app = d->app.lock()) app->remove_window(d->label);
  });
}

// Builds the script that defines __KIV_INTERNALS__. Label, version and command names go in through
// json::dump, which quotes and escapes them; the two handler names are pasted in as property names
// and so must be valid JavaScript identifiers. The object is frozen and its property is not
// writable, so page code cannot swap its functions.
std::string internals_script(const std::string& label, const std::string& version,
                             const std::vector<std::string>& frame_commands) {
  // Starts as an array so that an empty command list is written as [] and not null, on which the
  // script's frameCmds.includes would throw.
  json::Json cmds = json::Json::array();
  for (const auto& c : frame_commands) cmds.push_back(c);
  // Reply and request may come in either order: frameArrived keeps early bytes in frames (at most
  // 8, the oldest dropped first), and takeFrame called first leaves a resolver in waits. Call
  // tokens start at a random number, so a late answer meant for an earlier document is unlikely to
  // hit a call of this one. callAnswered gives the slot back before it looks up the call, so a
  // slot is returned even when nobody waits any more.
  return "(function(){const cbs=new Map();let next=1;const frames=new Map();const waits=new Map();"
         "const frameCmds=" +
         json::dump(cmds) +
         ";const calls=new Map();let nextCall=1+Math.floor(Math.random()*2**40);const pool=[];const "
         "counts={ring:0,inline:0};"
         "const ack=(gen,slot)=>{try{window.webkit.messageHandlers." +
         std::string(frame_ring::kAckHandler) +
         ".postMessage(gen+':'+slot);}catch(e){}};"
         "Object.defineProperty(window,'__KIV_INTERNALS__',{value:Object.freeze({"
         "label:" +
         json::dump(json::Json(label)) + ",version:" + json::dump(json::Json(version)) +
         ","
         "register(fn){const id=next++;cbs.set(id,fn);return id;},"
         "unregister(id){cbs.delete(id);},"
         "deliver(batch){for(const [id,text] of batch){const fn=cbs.get(id);if(!fn)continue;"
         "try{fn(JSON.parse(text));}catch(e){console.error(e);}}},"
         // Frame replies through the ring: the extension hands over each one with its token (null bytes when
         // the slot could not be read); the slot goes back at once, the bytes being the page's own copy.
         "frameArrived(token,gen,slot,bytes){ack(gen,slot);"
         "const b=bytes?bytes.buffer:new ArrayBuffer(0);const w=waits.get(token);"
         "if(w){waits.delete(token);w(b);return;}"
         "frames.set(token,b);if(frames.size>8)frames.delete(frames.keys().next().value);},"
         "takeFrame(token){const b=frames.get(token);if(b){frames.delete(token);return Promise.resolve(b);}"
         "return new Promise((r)=>waits.set(token,r));},"
         // Frame calls once the extension has mapped this document's ring: null when they go over the scheme.
         "frameCall(cmd,args){const r=window.__KIV_RING__;if(!r||r.ready!==true||!frameCmds.includes(cmd))return null;"
         "const token=nextCall++;const p=new Promise((res,rej)=>calls.set(token,[res,rej]));"
         "try{window.webkit.messageHandlers." +
         std::string(frame_ring::kCallHandler) +
         ".postMessage(JSON.stringify({cmd,args,token}));}"
         "catch(e){calls.delete(token);return null;}return p;},"
         // kind: 0 JSON, 1 error, 2 bytes from a slot, 3 no bytes, 4 bytes inside the message.
         "callAnswered(token,kind,text,gen,slot,bytes){if(kind===2)ack(gen,slot);const c=calls.get(token);"
         "if(!c)return;calls.delete(token);"
         "if(kind===0){c[0](text.length?JSON.parse(text):null);return;}if(kind===1){c[1](text);return;}"
         "if(kind===2&&bytes)counts.ring++;if(kind===4)counts.inline++;"
         "c[0](bytes?bytes.buffer:new ArrayBuffer(0));},"
         // Buffers of frame replies the page no longer uses, filled again by later frames of the same size.
         "recycle(buf){if(!(buf instanceof ArrayBuffer)||buf.byteLength<65536)return;pool.push(new Uint8Array(buf));"
         "if(pool.length>3)pool.shift();},"
         "frameBuffer(n){const i=pool.findIndex((a)=>a.length===n);return i<0?null:pool.splice(i,1)[0];},"
         "frameCounts(){return {...counts};}"
         "})});})();";
}

// Letters, digits and - / : _ are accepted: "main:1" passes, "my window" fails on the space. The
// lambda takes unsigned char because std::isalnum is undefined for negative values.
bool valid_label(std::string_view l) {
  if (l.empty()) return false;
  return std::all_of(l.begin(), l.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; });
}

}  // namespace

// Compares view pointers over all windows. The result is a shared owner, so a handler's record
// survives even if the window is removed while it works.
std::shared_ptr<WindowRec> AppInner::by_view(WebKitWebView* v) {
  for (auto& [_, w] : windows)
    if (w->view == v) return w;
  return nullptr;
}

// The record may have other owners, so it is emptied before it leaves the map: outbox closed, ring
// retired, view cleared. The label is used again after the erase, so it must not refer to the
// string inside the record.
void AppInner::remove_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  it->second->outbox->close();
  if (it->second->ring) it->second->ring->retire();
  it->second->ring = nullptr;
  it->second->view = nullptr;
  windows.erase(it);
  drop_listeners(label);
  // The application ends with its last window; closing one of several leaves the others running.
  if (windows.empty()) request_exit(0);
}

// Each listener's value starts with the label of its window, which is what is compared here. Used
// both when a window goes and when its page is replaced.
void AppInner::drop_listeners(const std::string& label) {
  std::erase_if(listeners, [&](const auto& l) { return l.second.first == label; });
  unwatch_clipboard(label, std::nullopt);
}

// Main thread only. All refusals come before the first object is made, so a failed call leaves
// nothing to undo. After that the order matters: view, signal handlers, window, entry in the map,
// hook, and the page load last.
Result<void> AppInner::create_window(const WindowSettings& w) {
  assert_main_thread("create_window");
  if (!valid_label(w.label)) return Error(fmt::format("invalid window label `{}`", w.label));
  if (windows.count(w.label)) return Error(fmt::format("a webview with label `{}` already exists", w.label));
  if (exiting) return Error("the application is exiting");

  auto rec = std::make_shared<WindowRec>();
  rec->label = w.label;
  rec->outbox = std::make_shared<Outbox>();

  glib::ObjectPtr<WebKitUserContentManager> owned_ucm(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = owned_ucm.get();
  std::string js = internals_script(w.label, context.settings.version, frame_commands);
  // The list ends with a null pointer. Together with the top-frame setting it keeps the script out
  // of other origins and out of inner frames; injection at document start puts it ahead of the
  // page's own scripts.
  const char* allow[] = {"kiv://localhost/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler(ucm, frame_ring::kAckHandler);
  // The part after "::" limits the handler to messages of that name. The data is deleted when the
  // connection goes, so each connection needs a PageMessageData of its own: one shared by two
  // would be deleted twice.
  g_signal_connect_data(
      ucm, (std::string("script-message-received::") + frame_ring::kAckHandler).c_str(),
      G_CALLBACK(on_frame_ack_message), new PageMessageData{weak_from_this(), rec},
      [](gpointer d, GClosure*) { delete static_cast<PageMessageData*>(d); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(ucm, frame_ring::kCallHandler);
  g_signal_connect_data(
      ucm, (std::string("script-message-received::") + frame_ring::kCallHandler).c_str(),
      G_CALLBACK(on_frame_call_message), new PageMessageData{weak_from_this(), rec},
      [](gpointer d, GClosure*) { delete static_cast<PageMessageData*>(d); }, GConnectFlags(0));
  // Media may play without a gesture in every web view: on WebKitGTK that is a policy fixed at creation.
  glib::ObjectPtr<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  // Context, content manager, policies and the automation flag can be set only while the view is
  // being constructed, hence g_object_new with properties and no setters afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            ucm, "website-policies", policies.get(), "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to both objects by now, so the local ones can go.
  policies.reset();
  owned_ucm.reset();
  // Each view has settings of its own, and the policy holds from the first load on.
  if (!w.compositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  rec->view = view;
  rec->outbox->view = view;

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = win;
  gtk_window_set_title(GTK_WINDOW(win), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(w.width), static_cast<int>(w.height));
  // One positive minimum is enough to set the hint, and the other is then passed as it is.
  // Fractions are cut off: 400.5 becomes 400.
  if (w.min_width > 0 || w.min_height > 0) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(w.min_width);
    g.min_height = static_cast<int>(w.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(win), w.resizable);
  if (w.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  // The container takes over the view's floating reference, so the view lives with the window. The
  // pointer stored in the record adds no reference, which is why remove_window has to clear it.
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect_data(
      win, "destroy", G_CALLBACK(on_window_destroy), new DestroyData{weak_from_this(), w.label},
      [](gpointer d, GClosure*) { delete static_cast<DestroyData*>(d); }, GConnectFlags(0));
  // Must come before the hook and the load: the signal handlers find their record by searching
  // this map, and native_view looks up the label in it.
  windows[w.label] = rec;

  if (webview_hook) {
    AppHandle h(shared_from_this());
    webview_hook(h, WebView{w.label});
  }

  // "index.html" and "/index.html" both become kOrigin plus "/index.html", and a full own URI is
  // used as it is. Text naming another origin is merely appended as a path, so the window still
  // starts on the application's origin.
  std::string page = w.page;
  std::string uri =
      is_own_uri(page) ? page : std::string(kOrigin) + "/" + (page.rfind('/', 0) == 0 ? page.substr(1) : page);
  webkit_web_view_load_uri(view, uri.c_str());
  if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  // A hidden window has already started loading its page; focus counts only for a visible one.
  if (w.visible) {
    gtk_widget_show_all(win);
    if (w.focus) gtk_window_present(GTK_WINDOW(win));
  }
  return ok();
}

// The pointer is borrowed and good only as long as the window exists, so look it up again instead
// of storing it. Null for an unknown label.
WebKitWebView* native_view(AppHandle& app, const std::string& label) {
  assert_main_thread("native_view");
  auto& windows = app.inner().windows;
  auto w = windows.find(label);
  return w == windows.end() ? nullptr : w->second->view;
}

// True means the work was handed to run_on_main, not that fn was called: the label is looked up
// inside the task, and if the window is gone by then fn is skipped silently. The captured inner
// keeps the application state alive until the task has run.
bool with_native_view(AppHandle& app, const std::string& label, std::function<void(WebKitWebView*)> fn) {
  auto inner = app.inner().shared_from_this();
  if (inner->ended.load()) return false;
  run_on_main([inner, label, fn = std::move(fn)] {
    auto w = inner->windows.find(label);
    if (w != inner->windows.end()) fn(w->second->view);
  });
  return true;
}

}  // namespace kiv::shell
