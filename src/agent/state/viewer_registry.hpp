#pragma once
// The one registry of live viewers, as the agent's managed state: the viewer module's registry.
#include "viewer/viewer.hpp"

namespace kiv::agent {

using ViewerRegistry = viewer::ViewerRegistry;

}  // namespace kiv::agent
