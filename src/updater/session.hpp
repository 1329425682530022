#pragma once
// The updater's state between the page's calls: the release the last check found and the artefact whose
// signatures verified. Install takes only such an artefact, so nothing reaches the installation unverified.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace kiv::updater {

struct SessionOptions {
  UpdaterOptions updater{};
  InstallOptions install{};
  // The running program as it was started: an update moves the old tree away, so it is read once, at start.
  std::filesystem::path program{};
};

// A newer release and whether this installation can take it in place.
struct Offer {
  Release release;
  std::optional<std::string> install_error;  // set when it cannot (a system location, a shared prefix, ...)
};

class UpdateSession {
 public:
  explicit UpdateSession(SessionOptions options) : options_(std::move(options)) {}

  // False when another check, download or install runs; the caller answers "an update is already in progress".
  bool begin();
  void end();

  Result<std::optional<Offer>> check(const UpdaterSettings& settings, std::string_view current_version,
                                     std::string_view executable);
  // Downloads the release found by the last check; `on_event` gets the page's download events
  // ({"event": "Started" | "Progress" | "Finished", "data": ...}).
  Result<void> download(const UpdaterSettings& settings, const std::function<void(const json::OJson&)>& on_event);
  // Installs the verified download.
  Result<void> install(std::string_view executable);

 private:
  SessionOptions options_;
  std::mutex mutex_;
  bool busy_ = false;
  std::optional<Release> checked_;
  std::optional<std::pair<Release, std::string>> downloaded_;  // the release and its verified bytes
};

}  // namespace kiv::updater
