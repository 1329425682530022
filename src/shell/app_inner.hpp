#pragma once
// The shell's own side of the application: its windows, listeners and run state, shared by the scheme and
// command bridge, the windows, the shell-command table and the builder. GTK and WebKit types live here and in
// the shell's .cpp files only; the application sees shell/app.hpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/clipboard.hpp"
#include "shell/frame_ring.hpp"

namespace kiv::shell {

inline constexpr std::string_view kShellTarget = "kiv_zuvu_agent::shell";

// Queued events of one window, delivered in order by one script per batch on the main thread.
struct Outbox : ChannelSink, std::enable_shared_from_this<Outbox> {
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, std::string>> queue;
  bool scheduled = false;
  bool alive = true;
  WebKitWebView* view = nullptr;  // main thread only; cleared when the window goes

  bool deliver(std::uint64_t id, std::string text) override;
  void drain();
  void close();
};

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Outbox> outbox;
  // The frame ring offered to the current page (main thread); null while there is none.
  std::shared_ptr<FrameRing> ring;
  std::size_t ring_slot_size = 0;
  // Counts the documents the view has shown: an answer meant for an earlier one is not sent to a later one.
  std::uint64_t document = 0;
  // Reloads after the web process ended, since the last page that finished loading.
  int crash_reloads = 0;
};

struct AppInner : std::enable_shared_from_this<AppInner> {
  AppContext context;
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
  bool exit_event_sent = false;
  bool restart_requested = false;
  // The program as started: a restart after an update runs the new program installed at this path.
  std::string program;
  std::atomic<bool> ended{false};
  // The web-process extension's folder was given to WebKit; frame commands by name.
  bool extension_folder_set = false;
  bool extension_missing_logged = false;
  std::vector<std::string> frame_commands;
  // KIV_WEBDRIVER_AUTOMATION: the windows' views may be driven by WebKitWebDriver (tests of the real program).
  bool automation = false;

  std::shared_ptr<WindowRec> by_view(WebKitWebView* v);
  // Queues an event for the listeners of every window, or of window `only_label`. Main thread.
  void send_event(const std::optional<std::string>& only_label, const std::string& event, const std::string& payload);
  // Runs the exit event once and ends the loop. Main thread.
  void request_exit(int code);
  // Forgets a window that has been destroyed; the last one ends the application.
  void remove_window(const std::string& label);
  // Forgets the listeners of window `label`: its page has gone.
  void drop_listeners(const std::string& label);

  // windows.cpp
  Result<void> create_window(const WindowSettings& w);
  // bridge.cpp: a request of the kiv:// scheme (an asset or a command call).
  void handle_request(WebKitURISchemeRequest* req);
  void handle_ipc(WebKitURISchemeRequest* req, const std::shared_ptr<WindowRec>& win, std::string name);
  // frame_path.cpp: the folder of the web-process extension (before the first view), a new ring for the
  // window's page, an ack from the page, and the reply of a frame command.
  void set_up_web_extensions();
  void offer_ring(const std::shared_ptr<WindowRec>& win, std::size_t slot_size);
  void on_frame_ack(const std::shared_ptr<WindowRec>& win, std::string_view text);
  // A frame command the page called through the script message handler (once its ring was mapped).
  void on_frame_call(const std::shared_ptr<WindowRec>& win, std::string_view text);
  bool is_frame_command(const std::string& name) const;
  // shell_commands.cpp: a "plugin:<area>|<command>" call.
  void run_shell_command(Invocation& inv);
  // clipboard.cpp: the selection's text for one call; a window's watch of its changes, and its end (every watch
  // of the window when `id` is nullopt). Main thread.
  ClipboardState clipboard;
  void read_clipboard_for(Reply reply);
  void watch_clipboard(const std::string& label, Channel channel);
  void unwatch_clipboard(const std::string& label, std::optional<std::uint64_t> id);
  void read_watched_clipboard();
  void stop_clipboard_watch();
};

// Answers a scheme request (main thread): a JSON or byte body, or an error.
void finish_response(WebKitURISchemeRequest* req, Response r);
// Answers a frame command whose bytes wait in `slot` of the window's ring; any thread. Falls back to the
// scheme (or drops the frame) when the ring cannot take them.
void answer_frame(std::weak_ptr<AppInner> app, std::weak_ptr<WindowRec> win, std::shared_ptr<FrameRing> ring,
                  WebKitURISchemeRequest* req, Response r);

// The scheme handler registered with the web context; `data` is the AppInner.
void on_scheme_request(WebKitURISchemeRequest* req, gpointer data);

}  // namespace kiv::shell
