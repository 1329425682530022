/*
 * Prepares web views for media capture and answers permission requests by two routes.
 * configure_webview_media lets each label through once and passes enable_webview_media to
 * with_native_view, which supplies the native view whose settings are changed and whose signal is
 * connected. on_permission_request then decides from the page's address and the requested devices,
 * whereas on_media_permission looks at the kind alone.
 */
#include "shell/webview_media.hpp"

#include <mutex>
#include <set>

#include "app_log/app_log.hpp"
#include "common/env.hpp"
#include "common/panic.hpp"
#include "shell/main_thread.hpp"
#include "shell/native_view.hpp"

namespace kiv::shell {

namespace {
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);

std::mutex g_mutex;
// The labels already handled; call this and use the set only with g_mutex held.
std::set<std::string>& configured() {
  static std::set<std::string> s;
  return s;
}

void enable_webview_media(WebKitWebView* view) {
  shell::assert_main_thread("enable_webview_media");
  if (WebKitSettings* s = webkit_web_view_get_settings(view)) {
    webkit_settings_set_enable_media_stream(s, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
    // Only on request, for the tests of the real program under Xvfb, which has no camera or microphone: WebKit's
    // generated camera and microphones then stand in for real ones.
    if (env::get("KIV_TEST_MOCK_CAPTURE")) {
      log::warn(log::kMain, "KIV_TEST_MOCK_CAPTURE is set: window media come from generated capture devices");
      webkit_settings_set_enable_mock_capture_devices(s, TRUE);
    }
  }
  // Without G_CONNECT_AFTER the handler runs ahead of the signal's default handler, so returning
  // TRUE settles the request.
  g_signal_connect_data(
      view, "permission-request", G_CALLBACK(on_permission_request), nullptr, [](gpointer, GClosure*) {},
      GConnectFlags(0));
}
}  // namespace

std::string fmt_media_kind(shell::PermissionKind kind) {
  using K = shell::PermissionKind;
  // There is no default label, so a compiler that checks enum switches can report a kind added
  // later without a name.
  switch (kind) {
    case K::Microphone:
      return "Microphone";
    case K::Camera:
      return "Camera";
    case K::Geolocation:
      return "Geolocation";
    case K::Notifications:
      return "Notifications";
    case K::ClipboardRead:
      return "ClipboardRead";
    case K::DisplayCapture:
      return "DisplayCapture";
    case K::Sensors:
      return "Sensors";
    case K::MediaKeySystemAccess:
      return "MediaKeySystemAccess";
    case K::LocalFonts:
      return "LocalFonts";
    case K::PointerLock:
      return "PointerLock";
    case K::AutomaticDownloads:
      return "AutomaticDownloads";
  }
  return "Unknown";
}

shell::PermissionAnswer on_media_permission(const shell::WebView& webview, shell::PermissionKind kind) {
  if (kind != shell::PermissionKind::Microphone && kind != shell::PermissionKind::Camera)
    return shell::PermissionAnswer::default_answer;
  log::info(log::kMain, "Granting {} to window '{}'", fmt_media_kind(kind), webview.label);
  return shell::PermissionAnswer::allow;
}

void configure_webview_media(shell::AppHandle& app, const shell::WebView& webview) {
  {
    // The label is recorded before the view is touched, so of two simultaneous calls for one label
    // only one connects a handler. The inner scope releases the mutex before with_native_view
    // runs.
    std::lock_guard lk(g_mutex);
    if (!configured().insert(webview.label).second) return;
  }
  with_native_view(app, webview.label, [](WebKitWebView* view) { enable_webview_media(view); });
}

namespace {
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The signal is emitted from C code, through which no exception may unwind, so the whole body
  // runs inside the wrapper.
  return panic::c_callback<gboolean>(FALSE, [&]() -> gboolean {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    // Screen capture is never granted, whatever the request's device flags say; nor is anything granted to a
    // page that is not the application's own.
    bool display = webkit_user_media_permission_is_for_display_device(um);
    // These must be gboolean, not bool: g_object_get writes a full int through each pointer.
    gboolean audio = FALSE, video = FALSE;
    g_object_get(request, "is-for-audio-device", &audio, "is-for-video-device", &video, nullptr);
    // One request can ask for both devices and gets a single answer. A view with no address yet
    // has a null uri and is denied.
    if (!display && (audio || video) && uri && shell::is_own_uri(uri))
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  });
}
}  // namespace

}  // namespace kiv::shell
