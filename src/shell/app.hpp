#pragma once
// The web-view application shell on GTK 3 and WebKitGTK: windows, the kiv:// scheme that serves the
// embedded UI and carries the command bridge, event channels, application events, plug-ins
// and the run loop. No GTK or WebKit type appears here: hooks see the shell's own types.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/context.hpp"
#include "shell/invocation.hpp"

namespace kiv::shell {

inline constexpr std::string_view kScheme = "kiv";
inline constexpr std::string_view kOrigin = "kiv://localhost";

// True for a URI of the application's own pages (kiv://localhost/...).
bool is_own_uri(std::string_view uri);

enum class RunEvent { ready, exit_requested, exit };

// The kinds a page may ask permission for; only the first two are media devices.
enum class PermissionKind {
  Microphone = 0,
  Camera = 1,
  Geolocation,
  Notifications,
  ClipboardRead,
  DisplayCapture,
  Sensors,
  MediaKeySystemAccess,
  LocalFonts,
  PointerLock,
  AutomaticDownloads,
};
enum class PermissionAnswer { allow, deny, default_answer };

// A web view as hooks see it: the label of its window.
struct WebView {
  std::string label;
};

class AppHandle;

using RunEventHandler = std::function<void(AppHandle&, RunEvent)>;
using SetupHook = std::function<void(AppHandle&)>;
using WebViewHook = std::function<void(AppHandle&, const WebView&)>;
using PermissionHook = std::function<PermissionAnswer(const WebView&, PermissionKind)>;
using ExternalLinkHook = std::function<void(const std::string& uri)>;

// A plug-in: a name and the handler of its commands "plugin:<name>|<command>" (main thread).
struct Plugin {
  std::string name;
  std::function<void(AppHandle&, Invocation&, std::string_view command)> handle;
};
// The process plug-in: "restart" and "exit".
Plugin process_plugin();

struct AppInner;

// The application handle: shared, usable from any thread unless a member says otherwise.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  const AppContext& context() const;
  // Sends an event to every listener of every window (payload: JSON text).
  void emit(std::string event, std::string payload_json);
  // Sends an event to the listeners of one window.
  void emit_to(std::string label, std::string event, std::string payload_json);
  // Ends the event loop with this status after the exit event.
  void exit(int code);
  // Ends the loop with the exit event and starts the program again.
  void restart();
  // Main thread: opens a window; an error for a label in use or not allowed.
  Result<void> create_window(const WindowSettings& w);
  // Main thread.
  std::vector<std::string> window_labels() const;
  // Main thread: from now on each connection to `listen_fd` (a second start of the program, see
  // single_instance.hpp) brings the window `label` forward and is answered with one byte.
  void serve_second_starts(int listen_fd, std::string label);
  // The per-user application data folder: the identifier in the user's data folder ($XDG_DATA_HOME when it
  // is an absolute path, else ~/.local/share). Not created here.
  Result<std::filesystem::path> app_data_dir() const;
  // The folder of the program's resources: <prefix>/lib/<package> for a program installed in a "bin"
  // folder, else the program's own folder.
  Result<std::filesystem::path> resource_dir() const;

  // The shell's own side (shell/app_inner.hpp).
  AppInner& inner() { return *inner_; }

 private:
  std::shared_ptr<AppInner> inner_;
};

class App;

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin p);
  Builder& invoke_handler(InvokeHandler h);
  Builder& on_webview_created(WebViewHook h);
  Builder& on_permission(PermissionHook h);
  Builder& setup(SetupHook h);
  Builder& on_external_link(ExternalLinkHook h);
  // Opens the display, the web context and the windows of the context. Main thread.
  Result<App> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_;
  WebViewHook webview_hook_;
  PermissionHook permission_hook_;
  SetupHook setup_;
  ExternalLinkHook external_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppInner> inner);
  AppHandle& handle() { return handle_; }
  // Runs the event loop on the main thread until the application exits; returns the exit status.
  int run(RunEventHandler on_event);

 private:
  AppHandle handle_;
};

}  // namespace kiv::shell
