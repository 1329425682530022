#pragma once
// The input, clipboard and file handlers of a host session, as the session's channel installers.
#include "host_session/host_session.hpp"

namespace kiv::host_session {

// {install_input_channel, install_clipboard_channel, install_file_channel}.
ChannelInstallers host_channel_installers();
// Makes them the process-wide table that start_host_session uses (call once at start-up).
void install_host_channel_handlers();

}  // namespace kiv::host_session
