/*
 * Turns version texts into comparable parts and orders two of them. Parsing cuts the text from the
 * right: build metadata, then the pre-release, and the rest must be exactly three numbers.
 * Comparison leans on what parsing has checked, above all that a numeric pre-release identifier
 * fits 64 bits.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace kiv::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Refuses "01" but takes "0"; a value beyond 64 bits makes from_chars report an error and gives
// nullopt too.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2" and the callers' checks can refuse the
// gap.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  Version v;
  // Cut off first, since build metadata may hold a hyphen: "1.2.3+a-b" has no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_chars(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // This also refuses digits beyond 64 bits, so compare_versions can dereference number() for
      // parsed versions.
      if (all_digits(id) && !number(id)) return std::nullopt;  // numeric identifiers have no leading zeros
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  // The first differing pair decides: beta.2 against beta.10 ties on "beta", then 2 < 10 gives -1.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    int c = 0;
    if (xn && yn)
      c = cmp(*number(x), *number(y));
    else if (xn != yn)
      c = xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    else
      c = x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
    if (c) return c;
  }
  // With all shared identifiers equal the longer list ranks higher: alpha comes before alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace kiv::updater
