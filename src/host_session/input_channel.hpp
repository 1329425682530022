#pragma once
// The "kiv-input" channel: the technician's mouse and keyboard, applied through the session's injector only
// while the session is active and only when the technician's request asked for remote control.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "capture/monitor_info.hpp"
#include "input/input_injector.hpp"
#include "host_session/channel_setup.hpp"

namespace kiv::host_session {

// What the input handler of one session holds.
struct InputChannelContext {
  std::string session_id;
  std::stop_token stop;  // once requested, input is ignored
  bool remote_control = false;
  std::shared_ptr<capture::MonitorList> monitors;
  std::shared_ptr<input::InputInjector> injector;  // null: no remote control on this desktop
  std::shared_ptr<std::atomic<std::uint32_t>> key_events = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// One received message, handled to its end before it returns.
void handle_input_message(const InputChannelContext& ctx, std::string_view bytes);

// The session's input installer: opens the desktop's injector (an empty one after the WARN line when that
// fails), hands the session the key and button release for the close, and installs the handler.
void install_input_channel(ChannelSetup& setup);

}  // namespace kiv::host_session
