/*
 * Turns the text of the release feed into a Release, or into an error that names the first thing
 * wrong with it. parse_feed works from the outside in: the JSON object, its version, the optional
 * texts, then the entry for kPlatform. Text values are read through text_field, and an address
 * that is not HTTPS makes the whole feed fail.
 */
#include "updater/feed.hpp"

#include "common/strict_json.hpp"
#include "common/url.hpp"

namespace kiv::updater {

namespace {

// An absent key and a null one count the same: an error when required, otherwise an empty string.
// A value of another type is an error even for an optional key.
Result<std::string> text_field(const json::Json& o, const char* key, bool required) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) return make_error("the update feed has no \"{}\"", key);
    return std::string();
  }
  if (!it->is_string()) return make_error("the update feed's \"{}\" is not text", key);
  return it->get<std::string>();
}

}  // namespace

Result<Release> parse_feed(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error().context("the update feed is not valid JSON");
  const json::Json& j = *doc;
  if (!j.is_object()) return Error("the update feed is not a JSON object");
  Release r;
  auto version = text_field(j, "version", true);
  if (!version) return version.error();
  auto v = parse_version(*version);
  if (!v) return make_error("the update feed's version \"{}\" is not a version", *version);
  r.version = *v;
  r.version_text = *version;
  for (auto [key, out] : {std::pair{"notes", &r.notes}, {"pub_date", &r.date}, {"page", &r.page}}) {
    auto t = text_field(j, key, false);
    if (!t) return t.error();
    *out = std::move(*t);
  }
  // An empty page means the feed named none, which is allowed, so the test applies just to a given
  // one.
  if (!r.page.empty() && !kiv::url::is_https(r.page)) return Error("the update feed's page is not an HTTPS address");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return Error("the update feed has no \"platforms\"");
  auto p = platforms->find(std::string(kPlatform));
  if (p == platforms->end() || !p->is_object()) return make_error("the update feed has no release for {}", kPlatform);
  auto url = text_field(*p, "url", true);
  if (!url) return url.error();
  auto sig = text_field(*p, "signature", true);
  if (!sig) return sig.error();
  if (!kiv::url::is_https(*url))
    return make_error("refused the update's address {}: only HTTPS addresses are allowed", *url);
  r.url = std::move(*url);
  r.signature = std::move(*sig);
  return r;
}

}  // namespace kiv::updater
