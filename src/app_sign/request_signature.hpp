#pragma once
// The signature the backend requires on every call: HMAC-SHA256 of a five-line canonical text under the
// request-signing key, with a millisecond time stamp and a fresh nonce.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/strict_json.hpp"

namespace kiv::app_sign {

inline constexpr const char* kAppValue = "zuvu";

struct RequestSignature {
  std::string app;
  std::string ts;
  std::string nonce;
  std::string sig;

  bool operator==(const RequestSignature&) const = default;
};

// {"app","ts","nonce","sig"} in this order.
json::OJson to_json(const RequestSignature& s);

// The text that is signed: upper-cased method, path, ts, nonce and body hash joined by line feeds.
std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view ts,
                                   std::string_view nonce, std::string_view body_hash);

// Signs `method` and `path` with the hash of the body (64 lowercase hex digits). Cannot fail.
RequestSignature build_request_signature(std::string_view method, std::string_view path, std::string_view body_hash);

// The same with the time stamp and nonce given, for known-answer checks.
RequestSignature build_request_signature_at(std::string_view method, std::string_view path, std::string_view body_hash,
                                            std::string ts, std::string nonce);

// The four signing headers in the order the backend reads them.
std::array<std::pair<std::string, std::string>, 4> signature_headers(const RequestSignature& s);

// Full Unicode upper-casing ("post" -> "POST", "ß" -> "SS").
std::string upper_case(std::string_view text);

// The current Unix time in milliseconds as decimal text ("0" before 1970).
std::string unix_millis_text();

// The commands the web UI signs its own calls with; the key never leaves this module.
// sign_request: the path is signing_path_of(url); the body hash is over the body text's bytes as received.
RequestSignature sign_request(std::string_view method, std::string_view url, const std::optional<std::string>& body);
// sign_socket_auth: method "SOCKET", the event name as the path, the hash of the token.
RequestSignature sign_socket_auth(std::string_view event, std::string_view token);

}  // namespace kiv::app_sign
