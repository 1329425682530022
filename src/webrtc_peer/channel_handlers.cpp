/*
 * Gathers the input, clipboard and file channel installers into one table and passes it to
 * set_channel_installers.
 */
#include "webrtc_peer/channel_handlers.hpp"

#include "webrtc_peer/clipboard_sync.hpp"
#include "webrtc_peer/file_transfer.hpp"
#include "webrtc_peer/input_channel.hpp"

namespace kiv::webrtc_peer {

ChannelInstallers host_channel_installers() {
  ChannelInstallers i;
  // The lambdas capture nothing, so the returned table refers to no local state.
  i.input = [](ChannelSetup& s) { install_input_channel(s); };
  i.clipboard = [](ChannelSetup& s) { install_clipboard_channel(s); };
  i.file = [](ChannelSetup& s) { install_file_channel(s); };
  return i;
}

void install_host_channel_handlers() { set_channel_installers(host_channel_installers()); }

}  // namespace kiv::webrtc_peer
