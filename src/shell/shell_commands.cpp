// The shell's own commands, "plugin:<area>|<command>": one row per command in the table below, after the
// window's grant is checked. Areas that are not the shell's own go to the plug-ins by name.
#include <algorithm>
#include <array>

#include "app_log/app_log.hpp"
#include "shell/app_inner.hpp"
#include "shell/main_thread.hpp"

namespace kiv::shell {

namespace {

// One call of a shell command as the rows see it.
struct ShellCall {
  // All three are borrowed for the length of one call. Work that a row puts off until later must
  // copy or move out what it needs, as window_close does with the widget pointer.
  AppInner& app;
  Invocation& inv;
  Reply& reply;
};

using ShellCommandFn = void (*)(ShellCall& c);

// The name is the full command text and is compared exactly. The function has no return value, so
// it must answer through the call's reply on each path, errors included.
struct ShellCommandRow {
  std::string_view name;
  ShellCommandFn run;
};

// ---------------------------------------------------------------------------------------------- app

void app_version(ShellCall& c) { c.reply.ok(Body::json(json::Json(c.app.context.settings.version))); }
void app_name(ShellCall& c) { c.reply.ok(Body::json(json::Json(c.app.context.settings.product_name))); }
void app_identifier(ShellCall& c) { c.reply.ok(Body::json(json::Json(c.app.context.settings.identifier))); }

// ---------------------------------------------------------------------------------------------- events

void event_listen(ShellCall& c) {
  auto event = c.inv.string_arg("event");
  if (!event) return (void)c.reply.error(event.error().text());
  auto ch = c.inv.channel_arg("handler");
  if (!ch) return (void)c.reply.error(ch.error().text());
  // The entry ties the window's label to the channel id. The same id goes back to the page, which
  // passes it as "eventId" to unlisten.
  c.app.listeners.emplace(*event, std::make_pair(c.inv.window_label(), ch->id()));
  c.reply.ok(Body::json(json::Json(ch->id())));
}

void event_unlisten(ShellCall& c) {
  auto event = c.inv.string_arg("event");
  if (!event) return (void)c.reply.error(event.error().text());
  auto id =
      c.inv.arg_with<std::uint64_t>("eventId", [](const json::Json& v) { return json::to_uint<std::uint64_t>(v); });
  if (!id) return (void)c.reply.error(id.error().text());
  // Several listeners may share an event name, so the search runs over the entries of that name
  // for one with both this label and this id. Matching the label keeps a window from removing
  // another window's listener that has the same id.
  auto range = c.app.listeners.equal_range(*event);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.first == c.inv.window_label() && it->second.second == *id) {
      // The erase ends the use of this iterator, so the loop must stop here. An id that matches
      // nothing still gets a null success below.
      c.app.listeners.erase(it);
      break;
    }
  c.reply.ok(Body::null());
}

void emit_event(ShellCall& c, bool to_one) {
  auto event = c.inv.string_arg("event");
  if (!event) return (void)c.reply.error(event.error().text());
  // The payload may be left out, in which case the JSON text "null" is sent; a present value goes
  // out in dumped form whatever its type.
  auto p = c.inv.args().find("payload");
  std::string payload = p == c.inv.args().end() ? "null" : json::dump(*p);
  // Stays empty for a plain emit. For emit_to the "target" argument is required, and a missing or
  // non-string target ends the call before anything is sent.
  std::optional<std::string> only;
  if (to_one) {
    auto t = c.inv.string_arg("target");
    if (!t) return (void)c.reply.error(t.error().text());
    only = *t;
  }
  c.app.send_event(only, *event, payload);
  c.reply.ok(Body::null());
}
void event_emit(ShellCall& c) { emit_event(c, false); }
void event_emit_to(ShellCall& c) { emit_event(c, true); }

// ---------------------------------------------------------------------------------------------- windows

// Runs `fn` with the window named by the "label" argument (the calling window when it is absent or null).
template <class F>
void with_window(ShellCall& c, F&& fn) {
  // Starts as the caller's own label and is replaced only when "label" is present and not null, so
  // a number there is an error rather than a fall back to the calling window. This function
  // answers only the failures; once fn runs, fn owns the reply.
  Result<std::string> label = c.inv.window_label();
  if (auto v = c.inv.args().find("label"); v != c.inv.args().end() && !v->is_null()) label = c.inv.string_arg("label");
  if (!label) return (void)c.reply.error(label.error().text());
  auto w = c.app.windows.find(*label);
  if (w == c.app.windows.end()) return (void)c.reply.error(fmt::format("window not found: {}", *label));
  fn(*w->second);
}

void window_get_all(ShellCall& c) {
  json::Json list = json::Json::array();
  for (auto& [label, _] : c.app.windows) list.push_back(label);
  c.reply.ok(Body::json(list));
}

void window_show(ShellCall& c) {
  with_window(c, [&](WindowRec& w) {
    gtk_widget_show_all(w.window);
    c.reply.ok(Body::null());
  });
}

void window_set_focus(ShellCall& c) {
  with_window(c, [&](WindowRec& w) {
    gtk_window_present(GTK_WINDOW(w.window));
    c.reply.ok(Body::null());
  });
}

void window_unminimize(ShellCall& c) {
  with_window(c, [&](WindowRec& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    c.reply.ok(Body::null());
  });
}

void window_set_fullscreen(ShellCall& c) {
  with_window(c, [&](WindowRec& w) {
    // Read inside the callback, so an unknown window is reported before a bad "value".
    auto v = c.inv.bool_arg("value");
    if (!v) return (void)c.reply.error(v.error().text());
    if (*v)
      gtk_window_fullscreen(GTK_WINDOW(w.window));
    else
      gtk_window_unfullscreen(GTK_WINDOW(w.window));
    // GTK passes the change to the window manager as a request, so this success means it was asked
    // for, not that the window has already changed.
    c.reply.ok(Body::null());
  });
}

void window_inner_size(ShellCall& c) {
  with_window(c, [&](WindowRec& w) {
    int width = 0, height = 0;
    // GTK gives the size in application pixels, before the display's scale factor is applied.
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    json::OJson j = json::OJson::object();
    j["width"] = width;
    j["height"] = height;
    c.reply.ok(Body::json(j));
  });
}

void window_title(ShellCall& c) {
  with_window(c, [&](WindowRec& w) {
    c.reply.ok(Body::json(json::Json(std::string(gtk_window_get_title(GTK_WINDOW(w.window))))));
  });
}

void window_is_fullscreen(ShellCall& c) {
  with_window(c, [&](WindowRec& w) {
    // A widget that is not yet realized has no GdkWindow; the null test makes that case answer
    // false.
    GdkWindow* g = gtk_widget_get_window(w.window);
    bool fs = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN);
    c.reply.ok(Body::json(json::Json(fs)));
  });
}

// Serves both the close and the destroy rows. gtk_widget_destroy sends no delete-event, so a
// handler of that signal gets no chance to keep the window open.
void window_close(ShellCall& c) {
  with_window(c, [&](WindowRec& w) {
    c.reply.ok(Body::null());
    GtkWidget* g = w.window;
    // After the reply has gone out: the window's page ends with it.
    run_on_main([g] { gtk_widget_destroy(g); });
  });
}

// ---------------------------------------------------------------------------------------------- clipboard

// The calling window alone gets the text: as the reply, or through the channel its page gave.
void clipboard_read_text(ShellCall& c) { c.app.read_clipboard_for(std::move(c.reply)); }

void clipboard_write_text(ShellCall& c) {
  auto text = c.inv.string_arg("text");
  if (!text) return (void)c.reply.error(text.error().text());
  if (!write_clipboard_text(*text))
    return (void)c.reply.error("a clipboard text must be 1 to " + std::to_string(kClipboardTextMaxBytes) + " bytes");
  c.reply.ok(Body::null());
}

void clipboard_watch_text(ShellCall& c) {
  auto ch = c.inv.channel_arg("handler");
  if (!ch) return (void)c.reply.error(ch.error().text());
  // The id is sent before the watch starts, so the page's answer is issued ahead of whatever the
  // watch delivers. clipboard_unwatch_text takes this id back as "watchId".
  c.reply.ok(Body::json(json::Json(ch->id())));
  c.app.watch_clipboard(c.inv.window_label(), *ch);
}

void clipboard_unwatch_text(ShellCall& c) {
  auto id =
      c.inv.arg_with<std::uint64_t>("watchId", [](const json::Json& v) { return json::to_uint<std::uint64_t>(v); });
  if (!id) return (void)c.reply.error(id.error().text());
  // The label goes along with the id, since a watch is registered under both.
  c.app.unwatch_clipboard(c.inv.window_label(), *id);
  c.reply.ok(Body::null());
}

// ---------------------------------------------------------------------------------------------- web views

void webview_create_window(ShellCall& c) {
  auto o = c.inv.value_arg("options");
  if (!o) return (void)c.reply.error(o.error().text());
  if (!o->is_object()) return (void)c.reply.error("invalid window options");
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
  flag("compositing", w.compositing);
  if (w.page.empty()) w.page = "index.html";
  if (w.page.find("://") != std::string::npos && !is_own_uri(w.page))
    return (void)c.reply.error("a window may only show the application's own pages");
  auto r = c.app.create_window(w);
  if (!r) return (void)c.reply.error(r.error().text());
  c.reply.ok(Body::null());
}

// The table: one row per shell command. A new command adds a function above and a row here; its grant is
// given per window in the application context.
constexpr std::array kShellCommands{
    ShellCommandRow{"plugin:app|version", app_version},
    ShellCommandRow{"plugin:app|name", app_name},
    ShellCommandRow{"plugin:app|identifier", app_identifier},
    ShellCommandRow{"plugin:event|listen", event_listen},
    ShellCommandRow{"plugin:event|unlisten", event_unlisten},
    ShellCommandRow{"plugin:event|emit", event_emit},
    ShellCommandRow{"plugin:event|emit_to", event_emit_to},
    ShellCommandRow{"plugin:window|get_all_windows", window_get_all},
    ShellCommandRow{"plugin:window|show", window_show},
    ShellCommandRow{"plugin:window|set_focus", window_set_focus},
    ShellCommandRow{"plugin:window|unminimize", window_unminimize},
    ShellCommandRow{"plugin:window|set_fullscreen", window_set_fullscreen},
    ShellCommandRow{"plugin:window|inner_size", window_inner_size},
    ShellCommandRow{"plugin:window|title", window_title},
    ShellCommandRow{"plugin:window|is_fullscreen", window_is_fullscreen},
    ShellCommandRow{"plugin:window|close", window_close},
    ShellCommandRow{"plugin:window|destroy", window_close},
    ShellCommandRow{"plugin:webview|create_webview_window", webview_create_window},
    ShellCommandRow{"plugin:clipboard|read_text", clipboard_read_text},
    ShellCommandRow{"plugin:clipboard|write_text", clipboard_write_text},
    ShellCommandRow{"plugin:clipboard|watch_text", clipboard_watch_text},
    ShellCommandRow{"plugin:clipboard|unwatch_text", clipboard_unwatch_text},
};

// Compares each pair of rows once, at compile time. The dispatcher stops at the first match, so a
// second row of the same name could never run.
constexpr bool names_unique() {
  for (std::size_t i = 0; i < kShellCommands.size(); ++i)
    for (std::size_t j = i + 1; j < kShellCommands.size(); ++j)
      if (kShellCommands[i].name == kShellCommands[j].name) return false;
  return true;
}
static_assert(names_unique(), "a shell command has two rows");

// "plugin:<area>|..." -> <area>.
std::string_view area_of(std::string_view name) {
  // Skips the 7 characters of "plugin:", which the name must start with: "plugin:window|show"
  // leaves "window|show" and then "window". Without a bar the whole rest is the area, because
  // substr takes npos as up to the end.
  auto rest = name.substr(7);
  return rest.substr(0, rest.find('|'));
}

}  // namespace

// Takes a command through the permission check, then the table, then the plug-ins, and answers
// "not found" if none of them takes it. The check comes first, so a refused name gets the "not
// allowed" text whether or not a row exists for it.
void AppInner::run_shell_command(Invocation& inv) {
  const std::string& name = inv.name();
  const char* page = nullptr;
  // The address is read at the time of the call, so the check follows the page now loaded. An
  // unknown window or a view without an address leaves it null, which counts as not being an own
  // page.
  if (auto w = windows.find(inv.window_label()); w != windows.end()) page = webkit_web_view_get_uri(w->second->view);
  if (!shell_command_allowed(context.permissions, name, inv.window_label(), page && is_own_uri(page))) {
    inv.reply().error(fmt::format("{} not allowed for window `{}`", name, inv.window_label()));
    return;
  }
  ShellCall call{*this, inv, inv.reply()};
  for (const auto& row : kShellCommands)
    if (row.name == name) return row.run(call);
  // An area of the shell's own is never handed to a plug-in.
  const std::string_view area = area_of(name);
  // An unlisted command such as "plugin:window|maximize" gets here with area "window", which has
  // rows, and so ends as not found. "plugin:process|exit" has no such rows and goes on to the
  // plug-ins with cmd "exit".
  bool own_area = std::any_of(kShellCommands.begin(), kShellCommands.end(),
                              [&](const ShellCommandRow& r) { return area_of(r.name) == area; });
  if (!own_area) {
    auto bar = name.find('|');
    // The view points into the invocation's name, so a plug-in that works on after returning must
    // copy it.
    std::string_view cmd = bar == std::string::npos ? std::string_view() : std::string_view(name).substr(bar + 1);
    // shared_from_this needs this object to be owned by a shared_ptr already.
    AppHandle h(shared_from_this());
    // The first plug-in with the area's name takes the call for good; its own unknown commands are
    // for it to answer, as the process plug-in does.
    for (auto& p : plugins)
      if (p.name == area) return p.handle(h, inv, cmd);
  }
  inv.reply().error(fmt::format("Command {} not found", name));
}

// Offers restart and exit under the area "process". Both answer first and then post the real work
// to the main loop, with the handle captured by value so that the posted function does not depend
// on this call's references.
Plugin process_plugin() {
  return Plugin{"process", [](AppHandle& app, Invocation& inv, std::string_view cmd) {
                  if (cmd == "restart") {
                    inv.reply().ok(Body::null());
                    // Let the reply reach the page before the loop ends.
                    run_on_main([app]() mutable { app.restart(); });
                    return;
                  }
                  if (cmd == "exit") {
                    // A missing code or one that is not an integer exits with 0: {"code": 3} gives
                    // 3, while {"code": "3"} gives 0.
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

}  // namespace kiv::shell
