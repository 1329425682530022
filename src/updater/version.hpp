#pragma once
// Release versions: semantic versions ("1.0.10", "2.0.0-beta.2", "1.2.3+build.5"), parsed strictly and
// ordered by the semantic-versioning rules (numbers as numbers; a pre-release before its release).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, empty for a release
  std::string build;             // build metadata: kept, never compared
};

// A version text, with an optional leading "v"; nullopt for anything else (leading zeros, empty parts, ...).
std::optional<Version> parse_version(std::string_view text);

// <0, 0 or >0 as a orders before, with or after b.
int compare_versions(const Version& a, const Version& b);

}  // namespace kiv::updater
