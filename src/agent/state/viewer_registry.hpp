#pragma once
// The one registry of live viewers: viewer id -> viewer session, behind an asynchronous lock that a viewer's
// replacement or removal holds until the old peer connection has closed.
#include <map>
#include <memory>
#include <string>

#include "runtime/async_mutex.hpp"

namespace kiv::agent {

// One receiving peer of a remote screen.
struct ViewerSession;

using ViewerMap = std::map<std::string, std::shared_ptr<ViewerSession>>;

class ViewerRegistry : public runtime::Locked<ViewerMap> {};

}  // namespace kiv::agent
