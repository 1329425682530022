#pragma once
#include <string>

#include "lib/agent_runtime.hpp"

namespace kiv {

// The agent's main routine: start-up in its fixed order on the main thread. Does not return.
[[noreturn]] void run();

namespace lib {

// The backend URL from KIV_BACKEND_URL (present, UTF-8, not blank; used untrimmed), else the built-in default.
std::string startup_backend_url();
// The organisation slug from KIV_ORG_SLUG by the same rule, else the built-in slug.
std::string startup_org_slug();

}  // namespace lib
}  // namespace kiv
