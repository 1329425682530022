// The user's own clipboard text for a page. WebKit refuses a page's reads of the clipboard, so the shell reads
// the CLIPBOARD selection for it with GTK's asynchronous requests (the main loop never waits for the selection's
// owner), on a call and, for the windows that watch it, each time the selection changes owner. WebKit lets a
// page write it only near a user's action, so the shell writes it for the page too.
#include "shell/clipboard.hpp"

#include <memory>
#include <utility>

#include "app_log/app_log.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "shell/app_inner.hpp"
#include "shell/main_thread.hpp"

namespace kiv::shell {

json::OJson clipboard_text_payload(const std::optional<std::string>& raw) {
  json::OJson j = json::OJson::object();
  if (!raw) {
    j["text"] = nullptr;
    j["bytes"] = 0;
    return j;
  }
  // Invalid sequences become U+FFFD, as the other side's reads of its selection do; the limit counts what is
  // sent, after that.
  std::string text = text::utf8_lossy(*raw);
  j["bytes"] = text.size();
  if (text.empty() || text.size() > kClipboardTextMaxBytes)
    j["text"] = nullptr;
  else
    j["text"] = std::move(text);
  return j;
}

namespace {

using TextDone = std::function<void(std::optional<std::string>)>;

GtkClipboard* clipboard_selection() {
  return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
}

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  panic::c_callback([&] {
    std::unique_ptr<TextDone> done(static_cast<TextDone*>(data));
    (*done)(text ? std::optional<std::string>(text) : std::nullopt);
  });
}

void on_utf8(GtkClipboard* cb, GtkSelectionData* sd, gpointer data) {
  panic::c_callback([&] {
    gint length = sd ? gtk_selection_data_get_length(sd) : -1;
    if (length >= 0 && gtk_selection_data_get_data_type(sd) == gdk_atom_intern_static_string("UTF8_STRING")) {
      std::unique_ptr<TextDone> done(static_cast<TextDone*>(data));
      const guchar* bytes = gtk_selection_data_get_data(sd);
      (*done)(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
      return;
    }
    // No UTF-8 form: GTK converts the older text forms (Latin-1 STRING, compound text).
    gtk_clipboard_request_text(cb, on_text, data);
  });
}

// Reads the selection's text; `done` runs on the main thread once the owner answered (nullopt: no text).
void read_clipboard(TextDone done) {
  assert_main_thread("read_clipboard");
  // The bytes of the UTF-8 form as the owner gives them: GTK's own text conversion drops a text with an
  // invalid sequence altogether.
  gtk_clipboard_request_contents(clipboard_selection(), gdk_atom_intern_static_string("UTF8_STRING"), on_utf8,
                                 new TextDone(std::move(done)));
}

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
  panic::c_callback([&] {
    auto app = static_cast<std::weak_ptr<AppInner>*>(data)->lock();
    if (!app) return;
    app->clipboard.changed = true;
    app->read_watched_clipboard();
  });
}

}  // namespace

void AppInner::read_watched_clipboard() {
  // One read at a time: changes during a read are taken up by one more read after it.
  if (clipboard.reading || !clipboard.changed || clipboard.watches.empty()) return;
  clipboard.reading = true;
  clipboard.changed = false;
  read_clipboard([app = weak_from_this()](std::optional<std::string> raw) {
    auto self = app.lock();
    if (!self) return;
    self->clipboard.reading = false;
    const std::string payload = json::dump(clipboard_text_payload(raw));
    std::erase_if(self->clipboard.watches, [&](const ClipboardWatch& w) { return !w.channel.send(payload); });
    if (self->clipboard.watches.empty()) self->stop_clipboard_watch();
    self->read_watched_clipboard();
  });
}

void AppInner::watch_clipboard(const std::string& label, Channel channel) {
  assert_main_thread("watch_clipboard");
  std::erase_if(clipboard.watches,
                [&](const ClipboardWatch& w) { return w.label == label && w.channel.id() == channel.id(); });
  clipboard.watches.push_back(ClipboardWatch{label, std::move(channel)});
  if (!clipboard.owner_handler)
    clipboard.owner_handler = g_signal_connect_data(
        clipboard_selection(), "owner-change", G_CALLBACK(on_owner_change),
        new std::weak_ptr<AppInner>(weak_from_this()),
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<AppInner>*>(p); }, GConnectFlags(0));
  // The first event carries the text as it is now.
  clipboard.changed = true;
  read_watched_clipboard();
}

void AppInner::unwatch_clipboard(const std::string& label, std::optional<std::uint64_t> id) {
  std::erase_if(clipboard.watches,
                [&](const ClipboardWatch& w) { return w.label == label && (!id || w.channel.id() == *id); });
  if (clipboard.watches.empty()) stop_clipboard_watch();
}

void AppInner::stop_clipboard_watch() {
  if (!clipboard.owner_handler) return;
  g_signal_handler_disconnect(clipboard_selection(), clipboard.owner_handler);
  clipboard.owner_handler = 0;
}

bool write_clipboard_text(const std::string& text) {
  assert_main_thread("write_clipboard_text");
  if (text.empty() || text.size() > kClipboardTextMaxBytes) return false;
  // GTK keeps the text and answers the other programs' requests from the main loop while it owns the selection.
  gtk_clipboard_set_text(clipboard_selection(), text.data(), static_cast<gint>(text.size()));
  return true;
}

void AppInner::read_clipboard_for(Reply reply) {
  read_clipboard([reply = std::move(reply)](std::optional<std::string> raw) mutable {
    reply.ok(Body::json(clipboard_text_payload(raw)));
  });
}

}  // namespace kiv::shell
