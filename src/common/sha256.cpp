/*
 * Hashes a byte string in one OpenSSL call and gives the result raw or as hex text; an OpenSSL
 * failure is thrown as an exception, not returned.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <span>
#include <stdexcept>

#include "common/text.hpp"

namespace kiv::sha256 {

std::array<std::uint8_t, 32> digest(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::string hex(std::string_view bytes) { return text::hex_lower(std::span<const std::uint8_t>(digest(bytes))); }

}  // namespace kiv::sha256
