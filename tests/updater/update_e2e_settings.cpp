// The version and updater settings of the program the self-update test builds, in place of the tree's own
// (build_settings.cpp): the test writes them into settings.inc before each build.
#include "kiv/build_config.hpp"
#include "settings.inc"

namespace kiv::build {
const char* const kVersion = KIV_E2E_VERSION;
const unsigned kVersionMajor = KIV_E2E_VERSION_MAJOR;
const unsigned kVersionMinor = KIV_E2E_VERSION_MINOR;
const unsigned kVersionPatch = KIV_E2E_VERSION_PATCH;
const char* const kUpdaterFeed = KIV_E2E_UPDATER_FEED;
const char* const kUpdaterPubkey = KIV_E2E_UPDATER_PUBKEY;
}  // namespace kiv::build
