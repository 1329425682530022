#pragma once
// The release feed: one static JSON document at an HTTPS address ending "/releases/latest/download/latest.json".
// Its layout (the one place it is written down):
//   {
//     "version":  "1.0.8",                       semantic version of the release (required)
//     "notes":    "What changed ...",             release notes shown to the user (optional text)
//     "pub_date": "2026-12-26T12:00:00Z",         publication date, RFC 3339 (optional text)
//     "page":     "https://.../releases/tag/v1.0.8", where a user downloads it by hand (optional, HTTPS)
//     "platforms": {
//       "linux-x86_64": {
//         "url":       "https://.../kiv-desk-agent-1.0.8-Linux.tar.gz",   the artefact (HTTPS)
//         "signature": "untrusted comment: ...\nRUS...\ntrusted comment: ...\n...\n"  its .minisig file's text
//       }
//     }
//   }
// Other keys are ignored; duplicate keys make the feed invalid.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/version.hpp"

namespace kiv::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kFeedSuffix = "/releases/latest/download/latest.json";

struct Release {
  Version version;
  std::string version_text;
  std::string notes;
  std::string date;
  std::string page;  // empty when the feed names none
  std::string url;
  std::string signature;
};

Result<Release> parse_feed(std::string_view json_text);

}  // namespace kiv::updater
