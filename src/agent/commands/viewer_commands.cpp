#include "agent/commands/viewer_commands.hpp"

#include "rtc/signaling_records.hpp"
#include "viewer/viewer.hpp"

namespace kiv::agent {

namespace {

using Registry = std::shared_ptr<viewer::ViewerRegistry>;

Result<Registry> registry_of(shell::Invocation& inv) { return inv.state<viewer::ViewerRegistry>("registry"); }

CommandResult json_reply(const Result<json::OJson>& r) {
  if (!r) return r.error();
  return shell::Body::json(*r);
}
CommandResult bool_reply(const Result<bool>& r) {
  if (!r) return r.error();
  return shell::Body::json_text(*r ? "true" : "false");
}

CommandResult null_reply(const Result<void>& r) {
  if (!r) return r.error();
  return shell::Body::null();
}

}  // namespace

runtime::Task<CommandResult> viewer_create_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto options = inv.arg_with<viewer::ViewerCreateOptions>("options", viewer::read_viewer_create_options);
  if (!options) co_return options.error();
  auto channel = inv.channel_arg("onEvent");
  if (!channel) co_return channel.error();
  viewer::EventSink sink = [ch = *channel](std::string text) { return ch.send(std::move(text)); };
  auto op = viewer::viewer_create(*reg, std::move(*id), std::move(*options), std::move(sink));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_close_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto op = viewer::viewer_close(*reg, std::move(*id));
  co_await std::move(op);
  co_return shell::Body::null();
}

runtime::Task<CommandResult> viewer_request_keyframe_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto op = viewer::viewer_request_keyframe(*reg, std::move(*id));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_stats_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto op = viewer::viewer_stats(*reg, std::move(*id));
  co_return json_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_next_frame_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto after = inv.u32_arg("after");
  if (!after) co_return after.error();
  auto op = viewer::viewer_next_frame(*reg, std::move(*id), *after);
  auto frame = co_await std::move(op);
  if (!frame) co_return frame.error();
  co_return shell::Body::bytes(std::move(*frame));
}

runtime::Task<CommandResult> viewer_send_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto label = inv.string_arg("label");
  if (!label) co_return label.error();
  auto data = inv.string_arg("data");
  if (!data) co_return data.error();
  auto op = viewer::viewer_send(*reg, std::move(*id), std::move(*label), std::move(*data));
  co_return bool_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_send_many_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto label = inv.string_arg("label");
  if (!label) co_return label.error();
  auto data =
      inv.arg_with<std::vector<std::string>>("data", [](const json::Json& v) -> Result<std::vector<std::string>> {
        if (!v.is_array()) return json::invalid_type(v, "a sequence");
        std::vector<std::string> out;
        for (const auto& e : v) {
          if (!e.is_string()) return json::invalid_type(e, "a string");
          out.push_back(e.get<std::string>());
        }
        return out;
      });
  if (!data) co_return data.error();
  auto op = viewer::viewer_send_many(*reg, std::move(*id), std::move(*label), std::move(*data));
  co_return bool_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_add_ice_candidate_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto candidate = inv.arg_with<rtc::IceCandidateInit>("candidate", rtc::read_ice_candidate_init);
  if (!candidate) co_return candidate.error();
  auto op = viewer::viewer_add_ice_candidate(*reg, std::move(*id), std::move(*candidate));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> viewer_create_answer_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto op = viewer::viewer_create_answer(*reg, std::move(*id));
  auto answer = co_await std::move(op);
  if (!answer) co_return answer.error();
  co_return shell::Body::json(rtc::to_json(*answer));
}

runtime::Task<CommandResult> viewer_set_remote_description_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("viewerId");
  if (!id) co_return id.error();
  auto desc = inv.arg_with<rtc::SessionDescription>("description", rtc::read_session_description);
  if (!desc) co_return desc.error();
  auto op = viewer::viewer_set_remote_description(*reg, std::move(*id), std::move(*desc));
  co_return null_reply(co_await std::move(op));
}

}  // namespace kiv::agent
