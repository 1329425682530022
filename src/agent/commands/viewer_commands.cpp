/*
 * Turns the UI's viewer calls into operations on the shared viewer registry. Each command reads
 * its arguments into a small struct, returns the argument error if that fails, and otherwise
 * awaits one viewer operation and shapes its outcome into a reply. The viewer is named by its id
 * in each call, so nothing is kept here between commands. Small helpers build the common replies,
 * while frames leave as raw bytes instead of JSON.
 */
#include "agent/commands/viewer_commands.hpp"

#include "agent/commands/command_args.hpp"
#include "agent/commands/signaling_args.hpp"
#include "rtc/signaling_records.hpp"
#include "viewer/viewer.hpp"

namespace kiv::agent {

namespace {

CommandResult json_reply(const Result<json::OJson>& r) {
  if (!r) return r.error();
  return shell::Body::json(*r);
}
// A false result is still a successful reply: the UI receives the JSON value false, while a
// failure reaches it as an error.
CommandResult bool_reply(const Result<bool>& r) {
  if (!r) return r.error();
  return shell::Body::json_text(*r ? "true" : "false");
}

// For operations that yield nothing on success: the UI gets null, or the error unchanged.
CommandResult null_reply(const Result<void>& r) {
  if (!r) return r.error();
  return shell::Body::null();
}

// One wrong element rejects the whole list. For ["a", 1] the loop takes "a", then returns the type
// error for 1 and drops what it had gathered; [] is accepted and gives an empty vector.
Result<std::vector<std::string>> read_texts(const json::Json& v) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return json::invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

struct ViewerIdArgs {
  std::string viewer_id;
  static constexpr auto fields() { return std::tuple{arg("viewerId", &ViewerIdArgs::viewer_id)}; }
};

// The options are a nested record with a reader of their own, while the id and the event channel
// use the default reading for their types.
struct CreateArgs {
  std::string viewer_id;
  viewer::ViewerCreateOptions options;
  shell::Channel on_event;
  static constexpr auto fields() {
    return std::tuple{arg("viewerId", &CreateArgs::viewer_id),
                      arg("options", &CreateArgs::options, viewer::read_viewer_create_options),
                      arg("onEvent", &CreateArgs::on_event)};
  }
};

struct NextFrameArgs {
  std::string viewer_id;
  std::uint32_t after = 0;
  static constexpr auto fields() {
    return std::tuple{arg("viewerId", &NextFrameArgs::viewer_id), arg("after", &NextFrameArgs::after)};
  }
};

struct SendArgs {
  std::string viewer_id, label, data;
  static constexpr auto fields() {
    return std::tuple{arg("viewerId", &SendArgs::viewer_id), arg("label", &SendArgs::label),
                      arg("data", &SendArgs::data)};
  }
};

// Differs from SendArgs in that data is a list, read by read_texts, so a single string in its
// place is refused.
struct SendManyArgs {
  std::string viewer_id, label;
  std::vector<std::string> data;
  static constexpr auto fields() {
    return std::tuple{arg("viewerId", &SendManyArgs::viewer_id), arg("label", &SendManyArgs::label),
                      arg("data", &SendManyArgs::data, read_texts)};
  }
};

using CandidateArgs = CandidateArgsOf<ViewerIdArgs>;
using DescriptionArgs = DescriptionArgsOf<ViewerIdArgs>;

}  // namespace

runtime::Task<CommandResult> viewer_create_ipc(ViewerDeps deps, shell::Invocation& inv) {
  // A reference into deps, which the coroutine's frame holds by value, so it stays valid while the
  // operation is awaited. The other commands here rely on the same.
  const auto& reg = deps.registry;
  auto a = read_args<CreateArgs>(inv);
  if (!a) co_return a.error();
  // The sink captures the channel itself and not the arguments, so it can go on delivering events
  // after this command has returned and its frame is gone. The result of the send goes back to
  // whoever calls the sink.
  viewer::EventSink sink = [ch = a->on_event](std::string text) { return ch.send(std::move(text)); };
  auto op = viewer::viewer_create(reg, std::move(a->viewer_id), std::move(a->options), std::move(sink));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_close_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<ViewerIdArgs>(inv);
  if (!a) co_return a.error();
  auto op = viewer::viewer_close(reg, std::move(a->viewer_id));
  // The reply waits for the close to finish, so the UI's null means that the operation has run to
  // its end.
  co_await std::move(op);
  co_return shell::Body::null();
}

runtime::Task<CommandResult> viewer_request_keyframe_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<ViewerIdArgs>(inv);
  if (!a) co_return a.error();
  auto op = viewer::viewer_request_keyframe(reg, std::move(a->viewer_id));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_stats_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<ViewerIdArgs>(inv);
  if (!a) co_return a.error();
  auto op = viewer::viewer_stats(reg, std::move(a->viewer_id));
  co_return json_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_next_frame_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<NextFrameArgs>(inv);
  if (!a) co_return a.error();
  // The caller's `after` value goes through unchanged; which frame answers it is decided by the
  // viewer operation.
  auto op = viewer::viewer_next_frame(reg, std::move(a->viewer_id), a->after);
  auto frame = co_await std::move(op);
  // The error check must come before the dereference below. The frame is then moved into the reply
  // as bytes, without a copy or a JSON encoding.
  if (!frame) co_return frame.error();
  co_return shell::Body::bytes(std::move(*frame));
}

runtime::Task<CommandResult> viewer_send_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<SendArgs>(inv);
  if (!a) co_return a.error();
  auto op = viewer::viewer_send(reg, std::move(a->viewer_id), std::move(a->label), std::move(a->data));
  // Three outcomes reach the UI: true, false, or an error.
  co_return bool_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_send_many_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<SendManyArgs>(inv);
  if (!a) co_return a.error();
  // The whole list goes down in one operation, so the UI gets one answer for all the texts and not
  // one for each.
  auto op = viewer::viewer_send_many(reg, std::move(a->viewer_id), std::move(a->label), std::move(a->data));
  co_return bool_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_add_ice_candidate_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  // CandidateArgs joins the viewer id with the shared signaling reader for the candidate, so both
  // are checked before the viewer is touched.
  auto a = read_args<CandidateArgs>(inv);
  if (!a) co_return a.error();
  auto op = viewer::viewer_add_ice_candidate(reg, std::move(a->viewer_id), std::move(a->candidate));
  co_return null_reply(co_await std::move(op));
}

// WebRTC can make an answer only to an offer that is already set, so the UI has to send the remote
// description before it calls this.
runtime::Task<CommandResult> viewer_create_answer_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<ViewerIdArgs>(inv);
  if (!a) co_return a.error();
  auto op = viewer::viewer_create_answer(reg, std::move(a->viewer_id));
  auto answer = co_await std::move(op);
  if (!answer) co_return answer.error();
  // The answer is a record and needs rtc::to_json first, which is why json_reply does not serve
  // here.
  co_return shell::Body::json(rtc::to_json(*answer));
}

runtime::Task<CommandResult> viewer_set_remote_description_ipc(ViewerDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<DescriptionArgs>(inv);
  if (!a) co_return a.error();
  auto op = viewer::viewer_set_remote_description(reg, std::move(a->viewer_id), std::move(a->description));
  // Success carries no value; the null tells the UI that the description was applied and that
  // negotiation can go on.
  co_return null_reply(co_await std::move(op));
}

}  // namespace kiv::agent
