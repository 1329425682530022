// The application builder and its run loop: the GTK and WebKit set-up, the handle that other threads use
// to reach the shell, and the exit and restart of the loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>

#include "app_log/app_log.hpp"
#include "common/env.hpp"
#include "common/panic.hpp"
#include "shell/app_inner.hpp"
#include "shell/glib_handles.hpp"
#include "shell/main_thread.hpp"

namespace kiv::shell {

void AppInner::request_exit(int code) {
  assert_main_thread("exit");
  if (exiting) return;
  exiting = true;
  exit_code = code;
  AppHandle h(shared_from_this());
  if (on_event) {
    exit_event_sent = true;
    on_event(h, RunEvent::exit);
  }
  ended.store(true);
  if (loop) g_main_loop_quit(loop);
}

namespace {

// SIGTERM, SIGINT and SIGHUP end the program as closing its last window does: the exit event (with its
// time limits), then the loop's end. Their default action would end it at once, with none of that.
gboolean on_exit_signal(gpointer data) {
  return panic::c_callback(G_SOURCE_CONTINUE, [&] {
    auto* in = static_cast<AppInner*>(data);
    log::info(kShellTarget, "Exit requested by a signal");
    in->request_exit(0);
    return G_SOURCE_CONTINUE;
  });
}

}  // namespace

const AppContext& AppHandle::context() const { return inner_->context; }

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

Result<void> AppHandle::create_window(const WindowSettings& w) { return inner_->create_window(w); }

std::vector<std::string> AppHandle::window_labels() const {
  assert_main_thread("window_labels");
  std::vector<std::string> out;
  for (auto& [l, _] : inner_->windows) out.push_back(l);
  return out;
}

namespace {
struct SecondStartWatch {
  std::weak_ptr<AppInner> inner;
  std::string label;
};

gboolean on_second_start(gint fd, GIOCondition, gpointer data) {
  panic::c_callback([&] {
    auto* watch = static_cast<SecondStartWatch*>(data);
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      if (auto inner = watch->inner.lock()) {
        auto it = inner->windows.find(watch->label);
        if (it != inner->windows.end() && it->second->window) {
          GtkWindow* w = GTK_WINDOW(it->second->window);
          gtk_window_deiconify(w);
          gtk_widget_show(it->second->window);
          gtk_window_present(w);
          log::info(kShellTarget, "A second start of the program brought the window {} forward", watch->label);
        }
      }
      const char done = '1';
      (void)!::send(c, &done, 1, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  return G_SOURCE_CONTINUE;
}
}  // namespace

void AppHandle::serve_second_starts(int listen_fd, std::string label) {
  assert_main_thread("serve_second_starts");
  if (listen_fd < 0) return;
  auto* watch = new SecondStartWatch{inner_, std::move(label)};
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, listen_fd, G_IO_IN, on_second_start, watch,
                     [](gpointer p) { delete static_cast<SecondStartWatch*>(p); });
}

Builder::Builder() = default;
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
// A WebDriver session asks for a browsing context: it gets the main window's view (the first window), which was
// made for automation; the program never opens windows for it.
GtkWidget* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return panic::c_callback<GtkWidget*>(nullptr, [&]() -> GtkWidget* {
    auto* app = static_cast<AppInner*>(data);
    for (const auto& w : app->context.settings.windows) {
      auto it = app->windows.find(w.label);
      if (it != app->windows.end()) return GTK_WIDGET(it->second->view);
    }
    return app->windows.empty() ? nullptr : GTK_WIDGET(app->windows.begin()->second->view);
  });
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  panic::c_callback([&] {
    auto* app = static_cast<AppInner*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context.settings.identifier.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  });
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
    glib::BytesPtr b(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    glib::ObjectPtr<GdkPixbuf> pb(gdk_pixbuf_new_from_bytes(b.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                            static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                            static_cast<int>(icon.width * 4)));
    gtk_window_set_default_icon(pb.get());
  }

  const std::string& id = inner->context.settings.identifier;
  std::string base = user_folder_or_here("XDG_DATA_HOME", "/.local/share") + "/" + id + "/webview";
  std::string cache = user_folder_or_here("XDG_CACHE_HOME", "/.cache") + "/" + id + "/webview";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  glib::ObjectPtr<WebKitWebsiteDataManager> dm(webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  inner->web_context = webkit_web_context_new_with_website_data_manager(dm.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  dm.reset();
  webkit_web_context_register_uri_scheme(inner->web_context, std::string(kScheme).c_str(), on_scheme_request,
                                         inner.get(), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(inner->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "kiv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "kiv");
  // Only on request, for the tests that drive the real program through WebKitWebDriver: a driven view runs
  // whatever script the driver sends, so a normal start never allows it.
  if (env::get("KIV_WEBDRIVER_AUTOMATION")) {
    log::warn(kShellTarget, "KIV_WEBDRIVER_AUTOMATION is set: the windows may be driven by WebDriver");
    inner->automation = true;
    webkit_web_context_set_automation_allowed(inner->web_context, TRUE);
    g_signal_connect(inner->web_context, "automation-started", G_CALLBACK(on_automation_started), inner.get());
  }

  // Before the first view: WebKit reads the extensions' folder when it starts the first web process.
  inner->set_up_web_extensions();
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
  std::vector<guint> signal_sources;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal_sources.push_back(g_unix_signal_add(sig, &on_exit_signal, &in));
  // The setup hook runs once, when the loop has started, unless the application is already ending: a close
  // request waiting when the loop starts is handled in the same first round, and a set-up after the exit event
  // would start what the exit has already stopped (the messaging host would outlive the program).
  run_on_main([shared] {
    if (shared->exiting) return;
    AppHandle h(shared);
    if (shared->setup) shared->setup(h);
    if (shared->exiting) return;
    if (shared->on_event) shared->on_event(h, RunEvent::ready);
  });
  // An exit asked for before the loop ran still gets its exit event.
  if (in.exiting && !in.exit_event_sent && in.on_event) {
    in.exit_event_sent = true;
    in.on_event(handle_, RunEvent::exit);
  }
  if (!in.exiting) g_main_loop_run(in.loop);
  for (guint id : signal_sources) g_source_remove(id);
  g_main_loop_unref(in.loop);
  in.loop = nullptr;
  if (in.restart_requested) {
    if (!in.program.empty()) {
      char* args[] = {in.program.data(), nullptr};
      ::execv(in.program.c_str(), args);
    }
    log::error(kShellTarget, "restart failed");
  }
  return in.exit_code;
}

}  // namespace kiv::shell
