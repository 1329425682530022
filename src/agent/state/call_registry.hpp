#pragma once
// The one registry of live calls: call id -> call session, behind an asynchronous lock that a call's
// replacement or removal holds until the old peer connection has closed.
#include <map>
#include <memory>
#include <string>

#include "runtime/async_mutex.hpp"

namespace kiv::agent {

// One audio/video call peer.
struct CallSession;

using CallMap = std::map<std::string, std::shared_ptr<CallSession>>;

class CallRegistry : public runtime::Locked<CallMap> {};

}  // namespace kiv::agent
