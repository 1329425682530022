// The updater's release feed: any text is read or refused without fault; a feed that is read names a version
// that round-trips (written back it is the feed's text without its "v", and reads as the same version), and the
// release written back as a feed reads as the same release.
#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "updater/feed.hpp"
#include "updater/version.hpp"

using namespace kiv;

namespace {

std::string version_text(const updater::Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

bool same(const updater::Version& a, const updater::Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = updater::parse_feed(fuzz::bytes(data, size));
  if (!r) return 0;
  auto text = version_text(r->version);
  std::string_view given = r->version_text;
  if (given.starts_with('v')) given.remove_prefix(1);
  FUZZ_CHECK(text == given);
  auto again = updater::parse_version(text);
  FUZZ_CHECK(again && same(*again, r->version) && updater::compare_versions(*again, r->version) == 0);

  nlohmann::json feed = {
      {"version", r->version_text},
      {"notes", r->notes},
      {"pub_date", r->date},
      {"platforms", {{std::string(updater::kPlatform), {{"url", r->url}, {"signature", r->signature}}}}}};
  if (!r->page.empty()) feed["page"] = r->page;
  auto back = updater::parse_feed(json::dump(feed));
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->version_text == r->version_text && same(back->version, r->version));
  FUZZ_CHECK(back->notes == r->notes && back->date == r->date && back->page == r->page);
  FUZZ_CHECK(back->url == r->url && back->signature == r->signature);
  return 0;
}
