/*
 * Keeps the local and the viewer's clipboard in step. Installing opens the local clipboard, spawns
 * a watcher coroutine for outgoing text and sets a message handler for incoming text. Both share
 * the clipboard object and the atomic sync flag, so a toggle from the viewer steers both
 * directions. Outgoing text becomes JSON and is then sealed; incoming bytes are decrypted and
 * parsed, and what fails either step is dropped without a reply.
 */
#include "host_session/clipboard_sync.hpp"

#include <atomic>

#include "app_log/app_log.hpp"
#include "common/strict_json.hpp"
#include "session_crypto/session_keys.hpp"

namespace kiv::host_session {

namespace {

using json::Json;

// A system clock set before 1970 gives 0; a bare cast would wrap the negative count to a huge
// number.
std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Reads the tag first and then looks up that variant's own keys, so a toggle with a stray `text`
// key still passes.
Result<ClipboardMessage> read_clipboard_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Json& v = *parsed;
  if (!v.is_object()) return json::invalid_type(v, "internally tagged enum ClipboardMessage");
  auto fields = json::Fields::of(v, 0, false);
  if (!fields) return fields.error();
  auto type = fields->string(0, "type");
  if (!type) return type.error();
  if (*type == "clipboard_toggle") {
    auto enabled = fields->boolean(0, "enabled");
    if (!enabled) return enabled.error();
    return ClipboardMessage{ClipboardToggle{*enabled}};
  }
  if (*type == "clipboard_text") {
    auto t = fields->string(0, "text");
    if (!t) return t.error();
    auto ts = fields->required(0, "timestamp");
    if (!ts) return ts.error();
    auto stamp = json::to_uint<std::uint64_t>(**ts, "u64");
    if (!stamp) return stamp.error();
    return ClipboardMessage{ClipboardText{std::move(*t), *stamp}};
  }
  return Error(fmt::format("unknown variant `{}`, expected `clipboard_toggle` or `clipboard_text`", *type));
}

Result<std::string> write_clipboard_message(const ClipboardMessage& message) {
  json::OJson j = json::OJson::object();
  if (const auto* t = std::get_if<ClipboardToggle>(&message)) {
    j["type"] = "clipboard_toggle";
    j["enabled"] = t->enabled;
  } else {
    const auto& c = std::get<ClipboardText>(message);
    j["type"] = "clipboard_text";
    j["text"] = c.text;
    j["timestamp"] = c.timestamp;
  }
  return json::dump(j);
}

// The timestamp must parse but is not used to order texts: the last one to arrive wins.
void handle_clipboard_message(const ClipboardContext& ctx, std::string_view bytes) {
  auto text = session_crypto::decrypt_session_message(kClipboardLabel, bytes);
  if (!text) return;
  auto message = read_clipboard_message(*text);
  if (!message) return;
  if (const auto* t = std::get_if<ClipboardToggle>(&*message)) {
    // Switching off needs no approval; switching on without it leaves the flag as it was.
    if (!t->enabled)
      ctx.sync->store(false);
    else if (ctx.approved)
      ctx.sync->store(true);
    return;
  }
  // Comes after the toggle branch, so a toggle can switch sync back on while texts are being
  // dropped.
  if (!ctx.sync->load()) return;
  // The clipboard makes the text its reference as it applies it: the watcher's next poll does not send it back.
  if (ctx.clipboard) (void)ctx.clipboard->set_text(std::move(std::get<ClipboardText>(*message).text));
}

runtime::Task<void> watch_local_clipboard(std::shared_ptr<input::Clipboard> clipboard, std::stop_token stop, Flag sync,
                                          TextSender send, ClipboardTimings timings) {
  // False until a poll succeeds with something other than NoText; until then the polls pass reset
  // = true.
  bool primed = false;
  bool told_too_large = false;
  for (;;) {
    auto nap = runtime::sleep_for(timings.poll_interval);
    co_await std::move(nap);
    if (stop.stop_requested()) break;
    if (!sync->load()) {
      // Makes the first poll after sync returns a reset again, as at the start.
      primed = false;
      continue;
    }
    // The wait for the clipboard's answer runs on a blocking worker, never on the runtime's threads.
    // Bound to a name first: GCC 12 may destroy a temporary of a co_await expression twice.
    auto op = runtime::run_blocking(
        [clipboard, reset = !primed, limit = timings.read_timeout] { return clipboard->poll(reset, limit); });
    auto poll = co_await std::move(op);
    if (!poll || poll->kind == input::ClipboardPoll::Kind::NoText) continue;
    primed = true;
    if (poll->kind != input::ClipboardPoll::Kind::Changed) continue;
    const std::string& text = poll->text;
    if (text.empty() || text.size() > kClipboardMaxBytes) continue;
    auto message = write_clipboard_message(ClipboardText{text, now_ms()});
    if (!message) continue;
    // A text within kClipboardMaxBytes can still be too long here: 60000 double quotes become
    // 120000 bytes when escaped in JSON, before Base64 adds a third.
    if (sealed_length(message->size()) > rtc::kMaxMessageBytes) {
      if (!told_too_large)
        log::info(kTarget, "Clipboard text of {} bytes is too large for the viewer's channel and was not sent",
                  text.size());
      told_too_large = true;
      continue;
    }
    (void)seal_and_send_text(kClipboardLabel, send, *message);
  }
}

void install_clipboard_channel(ChannelSetup& setup) { install_clipboard_channel(setup, ClipboardTimings{}); }

// Without a local clipboard no watcher runs, but the handler is still set and toggles still change
// the flag. The watcher takes its own reference to the clipboard before the context moves the
// pointer away.
void install_clipboard_channel(ChannelSetup& setup, ClipboardTimings timings) {
  auto clipboard = setup.desktop.open_clipboard ? setup.desktop.open_clipboard() : nullptr;
  if (clipboard)
    runtime::spawn(watch_local_clipboard(clipboard, setup.stop, setup.clipboard_sync,
                                         channel_text_sender(setup.channel), timings));
  ClipboardContext ctx{setup.clipboard_sync, setup.clipboard_approved, std::move(clipboard)};
  setup.channel->set_handlers({
      .on_open = {},
      .on_message = [ctx = std::move(ctx)](rtc::DataChannelMessage m) { handle_clipboard_message(ctx, m.data); },
      .on_close = {},
  });
}

}  // namespace kiv::host_session
