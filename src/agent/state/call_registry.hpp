#pragma once
// The one registry of live calls, as the agent's managed state: the call module's registry.
#include "call/call.hpp"

namespace kiv::agent {

using CallRegistry = call::CallRegistry;

}  // namespace kiv::agent
