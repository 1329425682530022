#pragma once
// minisign signatures checked with OpenSSL: Ed25519 over the file itself (the legacy "Ed" form) or over its
// BLAKE2b-512 digest (the prehashed "ED" form), the key id of the signature matched against the trusted key,
// and the global signature over the signature and its trusted comment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign public-key file's text: an "untrusted comment:" line and the key line ("Ed" + key id + key).
Result<PublicKey> parse_public_key_file(std::string_view text);
// The form of the build setting: the Base64 of such a file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text);

// The key id as minisign prints it: upper-case hex of the little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks a .minisig file's text against `data`; the trusted comment when every check holds.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file, const PublicKey& key);

}  // namespace kiv::updater
