#pragma once
// The input, clipboard and file handlers of a host session, as the session's channel installers.
#include "host_session/channel_setup.hpp"

namespace kiv::host_session {

// {install_input_channel, install_clipboard_channel, install_file_channel}.
ChannelInstallers host_channel_installers();

}  // namespace kiv::host_session
