#pragma once
// One sender of a signaling link's outbound queue of complete frame texts; clones feed the same queue.
#include <string>

#include "runtime/channel.hpp"

namespace kiv::signaling_client {

using SignalingSender = runtime::UnboundedSender<std::string>;

}  // namespace kiv::signaling_client
