// The path a browser puts on the wire: a URL that a browser refuses is signed as it stands, and one it accepts
// gives the path and query that the browser sends (common/url is the browser's parser).
#include "app_sign/signing_path.hpp"

#include "common/url.hpp"

namespace kiv::app_sign {

std::optional<ParsedUrlPath> parse_url_path(std::string_view input) {
  auto u = url::parse(input);
  if (!u) return std::nullopt;
  return ParsedUrlPath{std::move(u->scheme), std::move(u->path), std::move(u->query)};
}

std::string signing_path_of(std::string_view url) {
  auto parsed = parse_url_path(url);
  if (!parsed) return std::string(url);
  std::string out = parsed->path;
  if (parsed->query) {
    out += '?';
    out += *parsed->query;
  }
  return out;
}

}  // namespace kiv::app_sign
