#include "agent/commands/call_commands.hpp"

#include "call/call.hpp"
#include "rtc/signaling_records.hpp"

namespace kiv::agent {

namespace {

using Registry = std::shared_ptr<call::CallRegistry>;

Result<Registry> registry_of(shell::Invocation& inv) { return inv.state<call::CallRegistry>("registry"); }

CommandResult null_reply(const Result<void>& r) {
  if (!r) return r.error();
  return shell::Body::null();
}

CommandResult description_reply(const Result<rtc::SessionDescription>& r) {
  if (!r) return r.error();
  return shell::Body::json(rtc::to_json(*r));
}

CommandResult bytes_reply(Result<std::vector<std::uint8_t>> r) {
  if (!r) return r.error();
  return shell::Body::bytes(std::move(*r));
}

// The headers and body of a call; a call with JSON arguments has headers but no binary body.
call::RawRequest raw_request(shell::Invocation& inv) {
  call::RawRequest req;
  for (const auto& [k, v] : inv.headers()) req.headers.emplace(k, v);
  if (inv.is_raw()) req.body = inv.take_body();
  return req;
}

}  // namespace

runtime::Task<CommandResult> call_create_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("callId");
  if (!id) co_return id.error();
  auto options = inv.arg_with<call::CallCreateOptions>("options", call::read_call_create_options);
  if (!options) co_return options.error();
  auto channel = inv.channel_arg("onEvent");
  if (!channel) co_return channel.error();
  call::EventSink sink = [ch = *channel](std::string text) { return ch.send(std::move(text)); };
  auto op = call::call_create(*reg, std::move(*id), std::move(*options), std::move(sink));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_close_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("callId");
  if (!id) co_return id.error();
  auto op = call::call_close(*reg, std::move(*id));
  co_await std::move(op);
  co_return shell::Body::null();
}

runtime::Task<CommandResult> call_create_offer_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("callId");
  if (!id) co_return id.error();
  auto op = call::call_create_offer(*reg, std::move(*id));
  co_return description_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_create_answer_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("callId");
  if (!id) co_return id.error();
  auto op = call::call_create_answer(*reg, std::move(*id));
  co_return description_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_set_remote_description_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("callId");
  if (!id) co_return id.error();
  auto desc = inv.arg_with<rtc::SessionDescription>("description", rtc::read_session_description);
  if (!desc) co_return desc.error();
  auto op = call::call_set_remote_description(*reg, std::move(*id), std::move(*desc));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_add_ice_candidate_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("callId");
  if (!id) co_return id.error();
  auto candidate = inv.arg_with<rtc::IceCandidateInit>("candidate", rtc::read_ice_candidate_init);
  if (!candidate) co_return candidate.error();
  auto op = call::call_add_ice_candidate(*reg, std::move(*id), std::move(*candidate));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_push_audio_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto op = call::call_push_audio(*reg, raw_request(inv));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_push_video_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto op = call::call_push_video(*reg, raw_request(inv));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_pull_audio_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("callId");
  if (!id) co_return id.error();
  auto op = call::call_pull_audio(*reg, std::move(*id));
  co_return bytes_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_next_video_frame_ipc(shell::Invocation& inv) {
  auto reg = registry_of(inv);
  if (!reg) co_return reg.error();
  auto id = inv.string_arg("callId");
  if (!id) co_return id.error();
  auto after = inv.u32_arg("after");
  if (!after) co_return after.error();
  auto op = call::call_next_video_frame(*reg, std::move(*id), *after);
  co_return bytes_reply(co_await std::move(op));
}

}  // namespace kiv::agent
