/*
 * Carries an update across separate commands. check stores the release it found in checked_,
 * download pairs that release with its bytes in downloaded_, and install consumes the pair, so
 * calling a step too early gives an error. busy_ covers a whole command, while mutex_ is held just
 * for brief access to the shared fields and not during network or unpacking work.
 */
#include "updater/session.hpp"

namespace kiv::updater {

namespace {

json::OJson event(const char* name, json::OJson data = nullptr) {
  json::OJson e = json::OJson::object();
  e["event"] = name;
  if (!data.is_null()) e["data"] = std::move(data);
  return e;
}

// Zero stands for an unknown length and is sent as null.
json::OJson length(std::uint64_t n) { return n ? json::OJson(n) : json::OJson(); }

}  // namespace

// Refuses at once instead of waiting. A caller that got true must call end() later.
bool UpdateSession::begin() {
  std::lock_guard lk(mutex_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void UpdateSession::end() {
  std::lock_guard lk(mutex_);
  busy_ = false;
}

Result<std::optional<Offer>> UpdateSession::check(const UpdaterSettings& settings, std::string_view current_version,
                                                  std::string_view executable) {
  auto r = check_for_update(settings, current_version, options_.updater);
  if (!r) return r.error();
  {
    std::lock_guard lk(mutex_);
    // Stored even when empty, so a check that finds nothing also clears an earlier offer. This is
    // a copy, which leaves *r intact for the move below.
    checked_ = *r;
  }
  if (!*r) return std::optional<Offer>();
  Offer offer{std::move(**r), std::nullopt};
  // An installation that cannot be replaced does not fail the check; the offer carries the reason
  // instead.
  if (auto at = find_installation(options_.program, executable); !at) offer.install_error = at.error().text();
  return std::optional<Offer>(std::move(offer));
}

Result<void> UpdateSession::download(const UpdaterSettings& settings,
                                     const std::function<void(const json::OJson&)>& on_event) {
  std::optional<Release> release;
  {
    std::lock_guard lk(mutex_);
    release = checked_;
  }
  if (!release) return Error("no update is available: check for one first");
  std::uint64_t last = 0;
  bool started = false;
  auto bytes = download_update(*release, settings, options_.updater, [&](std::uint64_t got, std::uint64_t total) {
    if (!started) {
      started = true;
      on_event(event("Started", json::OJson{{"contentLength", length(total)}}));
    }
    // About one event per percent (or per 256 KiB when the length is unknown), and the last one.
    std::uint64_t step = total ? std::max<std::uint64_t>(total / 100, 1) : 256 * 1024;
    // With a total of 50,000,000 the step is 500,000, so 300,000 new bytes are held back. The
    // second test lets the final, shorter piece through.
    if (got - last < step && got != total) return;
    json::OJson d = json::OJson::object();
    // Counts the bytes since the last event sent, including those of skipped calls.
    d["chunkLength"] = got - last;
    d["downloaded"] = got;
    d["contentLength"] = length(total);
    on_event(event("Progress", std::move(d)));
    last = got;
  });
  if (!bytes) return bytes.error();
  on_event(event("Finished"));
  std::lock_guard lk(mutex_);
  downloaded_.emplace(std::move(*release), std::move(*bytes));
  return {};
}

Result<void> UpdateSession::install(std::string_view executable) {
  std::optional<std::pair<Release, std::string>> d;
  {
    std::lock_guard lk(mutex_);
    d = downloaded_;
  }
  if (!d) return Error("no verified update has been downloaded");
  auto at = find_installation(options_.program, executable);
  if (!at) return at.error();
  // A failed install returns before the reset, so it can be tried again without another download.
  if (auto r = install_archive(*at, d->second, executable, options_.install); !r) return r.error();
  std::lock_guard lk(mutex_);
  downloaded_.reset();
  return {};
}

}  // namespace kiv::updater
