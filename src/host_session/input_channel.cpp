/*
 * Turns encrypted messages from the input channel into actions on the desktop's injector. The
 * installer shares one injector between the message handler and the release callback it leaves in
 * the setup, so both work on the same held keys. Each message must pass the stop and
 * remote-control checks before it is decrypted, parsed and applied.
 */
#include "host_session/input_channel.hpp"

#include "app_log/app_log.hpp"
#include "input/input_message.hpp"
#include "session_crypto/session_keys.hpp"

namespace kiv::host_session {

void handle_input_message(const InputChannelContext& ctx, std::string_view bytes) {
  if (ctx.stop.stop_requested()) return;
  if (!ctx.remote_control) return;
  auto text = session_crypto::decrypt_session_message(kInputLabel, bytes);
  if (!text) return;
  auto message = input::read_input_message(*text);
  if (!message) {
    log::warn(kTarget, "Dropped an input message this version does not understand: {}", message.error().text());
    return;
  }
  // fetch_add returns the count before the increment: the first key event sees 0 and logs, the
  // second sees 1 and stays quiet, which spares the log a line per keystroke.
  if (std::holds_alternative<input::KeyEvent>(*message) && ctx.key_events->fetch_add(1) == 0)
    log::info(kTarget, "First key from the viewer in session {}", ctx.session_id);
  if (!ctx.injector) return;
  auto monitors = ctx.monitors ? ctx.monitors->get() : std::vector<capture::MonitorInfo>{};
  if (auto r = ctx.injector->apply_input_message(*message, monitors); !r)
    log::warn(kTarget, "Input injection error: {}", r.error().text());
}

void install_input_channel(ChannelSetup& setup) {
  auto injector = std::make_shared<input::LockedInjector>(input::open_injector_or_empty(setup.desktop.open_injector));
  setup.release_held_input = [injector] { injector->release_held_keys(); };
  InputChannelContext ctx;
  ctx.session_id = setup.session_id;
  ctx.stop = setup.stop;
  ctx.remote_control = setup.remote_control;
  ctx.monitors = setup.monitors;
  ctx.injector = injector;
  setup.channel->set_handlers({
      .on_open = {},
      .on_message = [ctx = std::move(ctx)](rtc::DataChannelMessage m) { handle_input_message(ctx, m.data); },
      .on_close = {},
  });
}

}  // namespace kiv::host_session
