#pragma once
// A browser's URL parser (the WHATWG URL Standard) for absolute URLs: scheme, special schemes, credentials, hosts
// (domains through IDNA, IPv4 in all its forms, IPv6, opaque hosts), ports without their default, paths with dot
// segments resolved, query and fragment, each percent-encoded as a browser does. A text that a browser refuses is
// refused here too; one that it accepts gives the same parts and the same serialisation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::url {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialised: a domain in ASCII, an IPv4 address, "[...]" for IPv6
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // serialised ("/a/b", or the opaque path of "mailto:x")
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The whole URL as a browser writes it (its href).
  std::string href() const;
};

// Parses `input` as an absolute URL; nullopt when a browser would refuse it.
std::optional<Url> parse(std::string_view input);

bool is_special_scheme(std::string_view scheme);

// True when `text` is an absolute https URL (with its host), as a browser reads it: the one test of "only HTTPS
// addresses" wherever one is made.
bool is_https(std::string_view text);

}  // namespace kiv::url
