#include "agent/commands/call_commands.hpp"

#include "agent/commands/command_args.hpp"
#include "agent/commands/signaling_args.hpp"
#include "call/call.hpp"
#include "rtc/signaling_records.hpp"

namespace kiv::agent {

namespace {

CommandResult null_reply(const Result<void>& r) {
  if (!r) return r.error();
  return shell::Body::null();
}

CommandResult description_reply(const Result<rtc::SessionDescription>& r) {
  if (!r) return r.error();
  return shell::Body::json(rtc::to_json(*r));
}

// Takes the result by value, unlike the two helpers above, so that the media buffer can be moved
// into the reply instead of copied.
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

struct CallIdArgs {
  std::string call_id;
  static constexpr auto fields() { return std::tuple{arg("callId", &CallIdArgs::call_id)}; }
};

struct CreateArgs {
  std::string call_id;
  call::CallCreateOptions options;
  shell::Channel on_event;
  static constexpr auto fields() {
    return std::tuple{arg("callId", &CreateArgs::call_id),
                      arg("options", &CreateArgs::options, call::read_call_create_options),
                      arg("onEvent", &CreateArgs::on_event)};
  }
};

using DescriptionArgs = DescriptionArgsOf<CallIdArgs>;
using CandidateArgs = CandidateArgsOf<CallIdArgs>;

struct NextFrameArgs {
  std::string call_id;
  std::uint32_t after = 0;
  static constexpr auto fields() {
    return std::tuple{arg("callId", &NextFrameArgs::call_id), arg("after", &NextFrameArgs::after)};
  }
};

}  // namespace

runtime::Task<CommandResult> call_create_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<CreateArgs>(inv);
  if (!a) co_return a.error();
  call::EventSink sink = [ch = a->on_event](std::string text) { return ch.send(std::move(text)); };
  auto op = call::call_create(reg, std::move(a->call_id), std::move(a->options), std::move(sink));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_close_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<CallIdArgs>(inv);
  if (!a) co_return a.error();
  auto op = call::call_close(reg, std::move(a->call_id));
  co_await std::move(op);
  co_return shell::Body::null();
}

runtime::Task<CommandResult> call_create_offer_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<CallIdArgs>(inv);
  if (!a) co_return a.error();
  auto op = call::call_create_offer(reg, std::move(a->call_id));
  co_return description_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_create_answer_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<CallIdArgs>(inv);
  if (!a) co_return a.error();
  auto op = call::call_create_answer(reg, std::move(a->call_id));
  co_return description_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_set_remote_description_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<DescriptionArgs>(inv);
  if (!a) co_return a.error();
  auto op = call::call_set_remote_description(reg, std::move(a->call_id), std::move(a->description));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_add_ice_candidate_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<CandidateArgs>(inv);
  if (!a) co_return a.error();
  auto op = call::call_add_ice_candidate(reg, std::move(a->call_id), std::move(a->candidate));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_push_audio_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto op = call::call_push_audio(reg, raw_request(inv));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_push_video_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto op = call::call_push_video(reg, raw_request(inv));
  co_return null_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_pull_audio_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<CallIdArgs>(inv);
  if (!a) co_return a.error();
  auto op = call::call_pull_audio(reg, std::move(a->call_id));
  co_return bytes_reply(co_await std::move(op));
}

runtime::Task<CommandResult> call_next_video_frame_ipc(CallDeps deps, shell::Invocation& inv) {
  const auto& reg = deps.registry;
  auto a = read_args<NextFrameArgs>(inv);
  if (!a) co_return a.error();
  auto op = call::call_next_video_frame(reg, std::move(a->call_id), a->after);
  co_return bytes_reply(co_await std::move(op));
}

}  // namespace kiv::agent
