/*
 * Translates control messages between JSON and a variant, and acts on those the viewer sends.
 * Incoming bytes are decrypted, then split: call signals go as raw text into a queue guarded by a
 * mutex, from which take_call_signals drains them, and the rest are parsed and change the shared
 * stream controls or, for a ping, are answered with a pong. Outgoing texts are sealed under the
 * channel's own label. Bad input is dropped in silence by the message handler, while
 * send_call_signal returns its errors to the caller.
 */
#include "host_session/control_channel.hpp"

#include <algorithm>
#include <chrono>

#include "app_log/app_log.hpp"
#include "common/text.hpp"
#include "session_crypto/session_keys.hpp"

namespace kiv::host_session {

namespace {

using json::Fields;
using json::Json;
using json::OJson;

template <class T>
Result<T> uint_field(const Fields& f, std::string_view key) {
  auto v = f.required(0, key);
  if (!v) return v.error();
  return json::to_uint<T>(**v);
}

// All six keys are required: the defaults of AgentStreamStats do not stand in for a missing codec
// or encoder name. The struct is filled after the last check has passed.
Result<AgentStreamStats> read_stats(const Json& v) {
  if (!v.is_object()) return json::invalid_type(v, "struct AgentStreamStats");
  auto f = Fields::of(v, 0, false);
  if (!f) return f.error();
  AgentStreamStats s;
  auto fps = uint_field<std::uint32_t>(*f, "fps");
  if (!fps) return fps.error();
  auto kbps = uint_field<std::uint32_t>(*f, "bitrateKbps");
  if (!kbps) return kbps.error();
  auto w = uint_field<std::uint32_t>(*f, "width");
  if (!w) return w.error();
  auto h = uint_field<std::uint32_t>(*f, "height");
  if (!h) return h.error();
  auto codec = f->string(0, "codec");
  if (!codec) return codec.error();
  auto enc = f->string(0, "encoderName");
  if (!enc) return enc.error();
  s.fps = *fps;
  s.bitrate_kbps = *kbps;
  s.width = *w;
  s.height = *h;
  s.codec = std::move(*codec);
  s.encoder_name = std::move(*enc);
  return s;
}

// Picks the variant by "type" and then reads that variant's keys in turn; the first one that fails
// decides the error.
Result<ControlMessage> read_object(const Json& v) {
  if (!v.is_object()) return json::invalid_type(v, "internally tagged enum ControlMessage");
  auto f = Fields::of(v, 0, false);
  if (!f) return f.error();
  auto type = f->string(0, "type");
  if (!type) return type.error();
  const std::string& tag = *type;
  if (tag == "monitors_list") {
    auto m = f->required(0, "monitors");
    if (!m) return m.error();
    if (!(*m)->is_array()) return json::invalid_type(**m, "a sequence");
    MonitorsList out;
    // One unreadable monitor fails the whole list, so the indexes of the remaining ones never
    // shift.
    for (const auto& item : **m) {
      auto info = capture::monitor_from_json(item);
      if (!info) return info.error();
      out.monitors.push_back(std::move(*info));
    }
    auto idx = uint_field<std::uint64_t>(*f, "activeMonitorIndex");
    if (!idx) return idx.error();
    auto el = f->boolean(0, "isElevated");
    if (!el) return el.error();
    out.active_monitor_index = *idx;
    out.is_elevated = *el;
    return ControlMessage(std::move(out));
  }
  if (tag == "select_monitor") {
    auto idx = uint_field<std::uint64_t>(*f, "monitorIndex");
    if (!idx) return idx.error();
    return ControlMessage(SelectMonitor{*idx});
  }
  if (tag == "request_keyframe") return ControlMessage(RequestKeyframe{});
  if (tag == "quality_hint") {
    auto kbps = uint_field<std::uint32_t>(*f, "maxBitrateKbps");
    if (!kbps) return kbps.error();
    auto fps = uint_field<std::uint32_t>(*f, "targetFps");
    if (!fps) return fps.error();
    return ControlMessage(QualityHint{*kbps, *fps});
  }
  if (tag == "uac_prompt_detected") {
    auto active = f->boolean(0, "active");
    if (!active) return active.error();
    auto msg = f->string(0, "message");
    if (!msg) return msg.error();
    return ControlMessage(UacPromptDetected{*active, std::move(*msg)});
  }
  if (tag == "ping") {
    auto ts = uint_field<std::uint64_t>(*f, "timestamp");
    if (!ts) return ts.error();
    return ControlMessage(Ping{*ts});
  }
  if (tag == "pong") {
    auto ts = uint_field<std::uint64_t>(*f, "timestamp");
    if (!ts) return ts.error();
    Pong p{*ts, std::nullopt};
    // A missing key and an explicit null both mean no statistics; any other value must be a
    // complete object.
    if (const Json* stats = f->get(0, "agentStats"); stats && !stats->is_null()) {
      auto s = read_stats(*stats);
      if (!s) return s.error();
      p.agent_stats = std::move(*s);
    }
    return ControlMessage(std::move(p));
  }
  return Error(fmt::format("unknown variant `{}`", tag));
}

// The visitor for std::visit, with one overload per variant. A new type in ControlMessage does not
// compile until it has an overload here; read_object needs its branch added by hand, with no such
// reminder.
struct Writer {
  OJson operator()(const MonitorsList& m) const {
    OJson j = head("monitors_list");
    j["monitors"] = capture::to_json(m.monitors);
    j["activeMonitorIndex"] = m.active_monitor_index;
    j["isElevated"] = m.is_elevated;
    return j;
  }
  OJson operator()(const SelectMonitor& m) const {
    OJson j = head("select_monitor");
    j["monitorIndex"] = m.monitor_index;
    return j;
  }
  OJson operator()(const RequestKeyframe&) const { return head("request_keyframe"); }
  OJson operator()(const QualityHint& m) const {
    OJson j = head("quality_hint");
    j["maxBitrateKbps"] = m.max_bitrate_kbps;
    j["targetFps"] = m.target_fps;
    return j;
  }
  OJson operator()(const UacPromptDetected& m) const {
    OJson j = head("uac_prompt_detected");
    j["active"] = m.active;
    j["message"] = m.message;
    return j;
  }
  OJson operator()(const Ping& m) const {
    OJson j = head("ping");
    j["timestamp"] = m.timestamp;
    return j;
  }
  OJson operator()(const Pong& m) const {
    OJson j = head("pong");
    j["timestamp"] = m.timestamp;
    if (m.agent_stats) {
      const auto& s = *m.agent_stats;
      OJson o = OJson::object();
      o["fps"] = s.fps;
      o["bitrateKbps"] = s.bitrate_kbps;
      o["width"] = s.width;
      o["height"] = s.height;
      o["codec"] = s.codec;
      o["encoderName"] = s.encoder_name;
      j["agentStats"] = std::move(o);
    } else {
      // Absent statistics are written as null, so the key is present in every pong.
      j["agentStats"] = nullptr;
    }
    return j;
  }
  // Sets the tag before the caller adds its keys, which puts "type" first in the output.
  static OJson head(const char* tag) {
    OJson j = OJson::object();
    j["type"] = tag;
    return j;
  }
};

}  // namespace

Result<ControlMessage> read_control_message(std::string_view text) {
  auto v = json::parse(text, json::Duplicates::reject);
  if (!v) return v.error();
  return read_object(*v);
}

Result<std::string> write_control_message(const ControlMessage& message) {
  // An exception while building or dumping the JSON becomes an error result, so callers have one
  // kind of failure to check.
  try {
    return json::dump(std::visit(Writer{}, message));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Parses as strictly as read_control_message, so a text with a duplicate key is not a call signal
// either.
bool is_call_signal_message(std::string_view text) {
  auto v = json::parse(text, json::Duplicates::reject);
  if (!v || !v->is_object()) return false;
  auto it = v->find("type");
  if (it == v->end() || !it->is_string()) return false;
  const auto& t = it->get_ref<const std::string&>();
  // The prefix is 5 bytes long, and the bare tag `call_` passes too.
  return t.size() >= 5 && t.compare(0, 5, "call_") == 0;
}

// Counts quotes instead of parsing. In {"type":"call_offer"} they stand at 1, 6, 8 and 19, so the
// result is the 10 bytes from 9: call_offer. The key's name is not looked at:
// {"id":"7","type":"call_offer"} gives 7.
std::string call_signal_kind(std::string_view message) {
  std::string_view window = message.substr(0, std::min<std::size_t>(message.size(), 60));
  // A cut inside a multi-byte character leaves no sound text to look into.
  if (message.size() > 60 && (static_cast<unsigned char>(message[60]) & 0xC0) == 0x80) return "?";
  std::size_t quotes[4];
  std::size_t n = 0;
  for (std::size_t i = 0; i < window.size() && n < 4; ++i)
    if (window[i] == '"') quotes[n++] = i;
  if (n < 3) return "?";
  std::size_t begin = quotes[2] + 1;
  // With three quotes the value runs past the window, and the part that fits is returned.
  std::size_t end = n == 4 ? quotes[3] : window.size();
  return std::string(window.substr(begin, end - begin));
}

Result<void> send_sealed(rtc::DataChannel& channel, std::string_view text) {
  return session_crypto::seal_and_send(channel.label(), text,
                                       [&](std::string_view envelope) { return channel.send_text(envelope); });
}

// The key frame is requested before the list is written, so the request stands even if writing or
// sending the list fails.
void send_monitors_list(const ControlContext& ctx) {
  MonitorsList m;
  m.monitors = capture::clone_monitors(ctx.monitors->get());
  // The viewer's first picture after the channel opens must be decodable on its own.
  ctx.controls->keyframe_requested.store(true);
  auto text = write_control_message(m);
  if (!text) return;
  (void)send_sealed(*ctx.channel, *text);
}

// Call signals are sorted out first, since read_control_message would reject their tags as unknown
// and they would be lost. A monitors_list, uac_prompt_detected or pong from the viewer parses but
// has no effect.
void handle_control_message(const ControlContext& ctx, std::string_view bytes) {
  auto plain = session_crypto::decrypt_session_message(kControlLabel, bytes);
  if (!plain) return;
  if (is_call_signal_message(*plain)) {
    std::lock_guard lk(ctx.call_signals->mutex);
    // A full queue drops the new text and keeps the 256 older ones.
    if (ctx.call_signals->texts.size() < kCallSignalQueueLimit) ctx.call_signals->texts.push_back(*plain);
    return;
  }
  auto msg = read_control_message(*plain);
  if (!msg) return;
  auto& c = *ctx.controls;
  if (auto* sm = std::get_if<SelectMonitor>(&*msg)) {
    std::size_t count = ctx.monitors->get().size();
    // With two monitors, 0 and 1 are accepted and 2 is ignored; with an empty list no index
    // passes. The monitor is stored before the key frame is requested, so that the request does
    // not become visible ahead of the new choice.
    if (sm->monitor_index < count) {
      c.selected_monitor.exchange(static_cast<std::size_t>(sm->monitor_index));
      c.keyframe_requested.exchange(true);
    }
  } else if (std::holds_alternative<RequestKeyframe>(*msg)) {
    c.keyframe_requested.exchange(true);
  } else if (auto* q = std::get_if<QualityHint>(&*msg)) {
    // Clamping before the multiplication keeps the product within 32 bits: a hint of 5000000 kbps
    // becomes 12000 and is stored as 12000000 bps, where the raw product of 5000000000 would
    // overflow. A hint of 0 becomes 300.
    std::uint32_t kbps = std::clamp<std::uint32_t>(q->max_bitrate_kbps, 300, 12000);
    c.target_bitrate_bps.exchange(kbps * 1000);
    c.target_fps.exchange(std::clamp<std::uint32_t>(q->target_fps, 10, 60));
  } else if (auto* p = std::get_if<Ping>(&*msg)) {
    // The numbers are loaded one by one, so they may stem from slightly different moments; codec
    // and encoder name keep the struct's defaults. The pong returns the ping's timestamp
    // unchanged.
    AgentStreamStats s;
    s.fps = c.sent_fps.load();
    s.bitrate_kbps = c.sent_kbps.load();
    s.width = c.frame_width.load();
    s.height = c.frame_height.load();
    auto text = write_control_message(Pong{p->timestamp, s});
    if (text) (void)send_sealed(*ctx.channel, *text);
  }
}

// The text is checked before the channel, so a message of another type gets the first error even
// when no session is active.
Result<void> send_call_signal(const std::shared_ptr<rtc::DataChannel>& control, std::string_view message) {
  if (!is_call_signal_message(message)) return Error("only call_* messages may be sent");
  if (!control) return Error("No active session");
  return send_sealed(*control, message);
}

// Moves the texts out under the same lock the message handler takes, so a signal arriving
// meanwhile waits and lands in the next call's result. The clear is needed because moving leaves
// the emptied strings in the queue.
std::vector<std::string> take_call_signals(CallSignalQueue& queue) {
  std::vector<std::string> out;
  std::lock_guard lk(queue.mutex);
  out.assign(std::make_move_iterator(queue.texts.begin()), std::make_move_iterator(queue.texts.end()));
  queue.texts.clear();
  return out;
}

}  // namespace kiv::host_session
