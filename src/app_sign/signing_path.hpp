#pragma once
// The path a browser puts on the wire for a URL, as the signature covers it.
#include <optional>
#include <string>
#include <string_view>

namespace kiv::app_sign {

// For a text that parses as an absolute URL by the WHATWG URL rules: its normalised path, then "?" and the
// query when it has one (also an empty one); never the fragment. Any other text is returned unchanged.
std::string signing_path_of(std::string_view url);

// The parsed parts that signing needs, or nullopt when `input` is not an absolute URL.
struct ParsedUrlPath {
  std::string scheme;
  std::string path;                  // serialised path
  std::optional<std::string> query;  // without "?"
};
std::optional<ParsedUrlPath> parse_url_path(std::string_view input);

}  // namespace kiv::app_sign
