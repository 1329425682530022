/*
 * Converts bytes to padded Base64 and back with OpenSSL's EVP block functions. Decoding checks
 * symbols, padding and spare bits itself before OpenSSL sees the text, since EVP_DecodeBlock
 * tolerates surrounding white space and ignores non-zero spare bits. Both loops move an input and
 * an output offset, slice by slice.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kiv::base64 {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

int value(char c) { return kValues[static_cast<unsigned char>(c)]; }

// OpenSSL's block functions take an int length: longer texts go through in slices of whole groups.
constexpr std::size_t kEncodeSlice = 3u << 28;
// A full encode slice yields 4 << 28 = 1,073,741,824 characters, so the lengths passed and
// returned both fit an int.
constexpr std::size_t kDecodeSlice = 4u << 28;

}  // namespace

std::string encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  std::size_t in = 0, o = 0;
  while (in < data.size()) {
    std::size_t n = std::min(kEncodeSlice, data.size() - in);
    int w =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o), bytes(data.substr(in)), static_cast<int>(n));
    in += n;
    o += static_cast<std::size_t>(w);
  }
  out.resize(o);
  return out;
}

std::optional<std::string> decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  int bad = 0;
  // A character outside the alphabet, including an "=" before the final padding, maps to -1 and
  // turns the whole OR negative.
  for (std::size_t i = 0; i < text.size() - pad; ++i) bad |= value(text[i]);
  if (bad < 0) return std::nullopt;
  if (pad) {
    int last = value(text[text.size() - pad - 1]);
    // "QQ==" passes because Q is 16 and its low four bits are zero; "QR==" is refused because R is
    // 17.
    if ((pad == 1 && (last & 0x3)) || (pad == 2 && (last & 0xf))) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t in = 0, o = 0;
  while (in < text.size()) {
    std::size_t n = std::min(kDecodeSlice, text.size() - in);
    int w =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + o), bytes(text.substr(in)), static_cast<int>(n));
    if (w < 0) return std::nullopt;
    in += n;
    o += static_cast<std::size_t>(w);
  }
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off pad = 2 leaves
  // the one real byte.
  out.resize(o - pad);
  return out;
}

}  // namespace kiv::base64
