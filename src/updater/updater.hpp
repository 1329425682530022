#pragma once
// The updater's work without the shell: reading the release feed, deciding whether it offers a newer version,
// and downloading the artefact, which is handed out only after its minisign signature and trusted comment
// verify with the configured key.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"

namespace kiv::updater {

// The updater plug-in's settings, as the application context carries them.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the release feed (exactly one)
  std::string pubkey;                  // Base64 of the minisign public-key file
};

struct UpdaterOptions {
  std::optional<std::string> ca_file;  // trusted CA certificates instead of the system's (tests)
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
  std::uint64_t max_feed_bytes = 1 << 20;
  std::uint64_t max_artifact_bytes = 512ull << 20;
  int max_redirects = 5;
};

// The feed's newest release when it is newer than `current_version`; nullopt when it is the same or older.
Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings, std::string_view current_version,
                                                const UpdaterOptions& options = {});

// Downloads the release's artefact; `progress` gets the bytes so far and the announced length (0: unknown).
// The bytes come back only when both signatures verify with the settings' key.
Result<std::string> download_update(const Release& release, const UpdaterSettings& settings,
                                    const UpdaterOptions& options = {},
                                    std::function<void(std::uint64_t, std::uint64_t)> progress = {});

}  // namespace kiv::updater
