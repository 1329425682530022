/*
 * Fetches the release feed and the artefact over HTTPS and decides what may go on from there.
 * check_for_update yields a Release only when it is newer than the running version;
 * download_update takes a Release and gives back its bytes once the signature has been verified.
 * Both build their request with get and keep no state between calls.
 */
#include "updater/updater.hpp"

#include "app_log/app_log.hpp"
#include "backend/http_client.hpp"
#include "common/url.hpp"

namespace kiv::updater {

namespace {

constexpr std::string_view kTarget = "kiv_zuvu_agent::updater";

backend::HttpRequest get(std::string url, const UpdaterOptions& o, std::chrono::milliseconds timeout,
                         std::uint64_t max_body) {
  backend::HttpRequest rq;
  rq.method = "GET";
  rq.url = std::move(url);
  rq.timeout = timeout;
  rq.https_only = true;
  rq.max_redirects = o.max_redirects;
  rq.ca_file = o.ca_file;
  rq.max_body = max_body;
  return rq;
}

}  // namespace

Result<std::optional<Release>> check_for_update(const UpdaterSettings& s, std::string_view current_version,
                                                const UpdaterOptions& o) {
  // No feed and several feeds are refused alike; there is no falling back from one to the next.
  if (s.endpoints.size() != 1) return Error("the updater needs exactly one release feed");
  const std::string& feed = s.endpoints.front();
  if (!kiv::url::is_https(feed))
    return make_error("refused the update feed {}: only HTTPS addresses are allowed", feed);
  // Parsed before the request, so an unusable version costs no network call.
  auto current = parse_version(current_version);
  if (!current) return make_error("the program's version \"{}\" is not a version", current_version);
  auto r = backend::perform_http(get(feed, o, o.feed_timeout, o.max_feed_bytes));
  if (!r) return make_error("could not read the update feed: {}", r.error().text());
  if (r->status != 200)
    return make_error("could not read the update feed: the server answered {}", backend::status_text(r->status));
  // A 200 does not mean the body arrived whole, so that is asked separately before parsing.
  if (!r->body_read) return make_error("could not read the update feed: {}", r->body_error);
  auto release = parse_feed(r->body);
  if (!release) return release.error();
  // Numbers are compared as numbers: 1.0.10 against a running 1.0.9 gives order > 0 and is
  // offered, while 1.0.9 gives 0 and is not.
  int order = compare_versions(release->version, *current);
  log::info(kTarget, "feed offers {} (running {})", release->version_text, current_version);
  // Neither the same version nor an older one is offered: a feed cannot take the program back.
  if (order <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Result<std::string> download_update(const Release& release, const UpdaterSettings& s, const UpdaterOptions& o,
                                    std::function<void(std::uint64_t, std::uint64_t)> progress) {
  // The key is checked first: with no usable key nothing is worth downloading.
  auto key = parse_public_key_setting(s.pubkey);
  if (!key) return key.error();
  // Tested here although parse_feed does so too, because a Release is a plain struct that can be
  // filled in elsewhere.
  if (!kiv::url::is_https(release.url))
    return make_error("refused the update's address {}: only HTTPS addresses are allowed", release.url);
  auto rq = get(release.url, o, o.download_timeout, o.max_artifact_bytes);
  if (progress)
    rq.on_progress = [&](std::uint64_t got, std::uint64_t total) {
      progress(got, total);
      return true;
    };
  auto r = backend::perform_http(rq);
  if (!r) return make_error("could not download the update: {}", r.error().text());
  if (r->status != 200)
    return make_error("could not download the update: the server answered {}", backend::status_text(r->status));
  if (!r->body_read) return make_error("could not download the update: {}", r->body_error);
  auto comment = verify_minisign(r->body, release.signature, *key);
  if (!comment) {
    log::warn(kTarget, "refused the download of {}: {}", release.version_text, comment.error().text());
    return comment.error();
  }
  log::info(kTarget, "downloaded {} ({} bytes), signature verified: {}", release.version_text, r->body.size(),
            *comment);
  // The very bytes that were verified are handed out, moved rather than copied because the default
  // limit lets them reach 512 MiB.
  return std::move(r->body);
}

}  // namespace kiv::updater
