/*
 * Wraps the three install functions in lambdas; for the clipboard, which has two overloads, the
 * call picks the one with default timings.
 */
#include "host_session/channel_handlers.hpp"

#include "host_session/clipboard_sync.hpp"
#include "host_session/file_transfer.hpp"
#include "host_session/input_channel.hpp"

namespace kiv::host_session {

ChannelInstallers host_channel_installers() {
  ChannelInstallers i;
  i.input = [](ChannelSetup& s) { install_input_channel(s); };
  i.clipboard = [](ChannelSetup& s) { install_clipboard_channel(s); };
  i.file = [](ChannelSetup& s) { install_file_channel(s); };
  return i;
}

}  // namespace kiv::host_session
