#pragma once
// The digest a viewer puts in its file offers: SHA-256 in lower-case hex.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace kiv::test {

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return text::hex_lower(std::span<const std::uint8_t>(md, len));
}

}  // namespace kiv::test
