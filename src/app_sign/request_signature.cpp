#include "app_sign/request_signature.hpp"

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "app_sign/signing_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace kiv::app_sign {

namespace {
#include "kiv/signing_key_parts.inc"

constexpr std::size_t kKeySize = 64;

// HMAC-SHA256 under the signing key. The key exists only in this frame and is zeroed before it returns.
std::array<std::uint8_t, 32> hmac_with_signing_key(std::string_view message) {
  std::array<unsigned char, kKeySize> key;
  for (std::size_t i = 0; i < kKeySize; ++i) key[i] = static_cast<unsigned char>(kKeyPartA[i] ^ kKeyPartB[i]);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  // OPENSSL_cleanse is used because a plain memset on an array about to die may be optimised away.
  // It runs before the result check, so the throwing path clears the key too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok || len != out.size()) throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

std::string random_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  // The operating system's random source; a failure here is a broken system, not a condition to sign through.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("random source failed");
  return text::hex_lower(bytes);
}
}  // namespace

json::OJson to_json(const RequestSignature& s) {
  json::OJson j = json::OJson::object();
  j["app"] = s.app;
  j["ts"] = s.ts;
  j["nonce"] = s.nonce;
  j["sig"] = s.sig;
  return j;
}

std::string upper_case(std::string_view text) {
  // The length is passed explicitly because a string_view need not end in a zero byte. The result
  // is newly allocated and belongs to the caller, hence g_free.
  gchar* up = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string out = up ? up : "";
  g_free(up);
  return out;
}

// Only the method is upper-cased; the rest goes in unchanged. "get", "/a", "5", "n1" and "ff" give
// "GET\n/a\n5\nn1\nff", with no line break at the end. Changing the order or separator changes
// each signature.
std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view ts,
                                   std::string_view nonce, std::string_view body_hash) {
  std::string out = upper_case(method);
  for (auto part : {path, ts, nonce, body_hash}) {
    out += '\n';
    out.append(part);
  }
  return out;
}

// A clock set before 1970 gives "0" instead of wrapping round as unsigned. Otherwise 12 s and
// 345,678,901 ns give "12345", the fraction of a millisecond being dropped.
std::string unix_millis_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  std::uint64_t ms =
      static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  return std::to_string(ms);
}

RequestSignature build_request_signature_at(std::string_view method, std::string_view path, std::string_view body_hash,
                                            std::string ts, std::string nonce) {
  auto text = canonical_request_text(method, path, ts, nonce, body_hash);
  auto mac = hmac_with_signing_key(text);
  return RequestSignature{kAppValue, std::move(ts), std::move(nonce), text::hex_lower(mac)};
}

// The time and nonce are drawn anew at each call, so a repeated request gets its own signature;
// use the _at form for a reproducible one.
RequestSignature build_request_signature(std::string_view method, std::string_view path, std::string_view body_hash) {
  auto ts = unix_millis_text();
  auto nonce = random_nonce();
  return build_request_signature_at(method, path, body_hash, std::move(ts), std::move(nonce));
}

std::array<std::pair<std::string, std::string>, 4> signature_headers(const RequestSignature& s) {
  return {{{"x-kiv-app", s.app}, {"x-kiv-ts", s.ts}, {"x-kiv-nonce", s.nonce}, {"x-kiv-sig", s.sig}}};
}

RequestSignature sign_request(std::string_view method, std::string_view url, const std::optional<std::string>& body) {
  return build_request_signature(method, signing_path_of(url), sha256::hex(body ? std::string_view(*body) : ""));
}

RequestSignature sign_socket_auth(std::string_view event, std::string_view token) {
  return build_request_signature("SOCKET", event, sha256::hex(token));
}

}  // namespace kiv::app_sign
