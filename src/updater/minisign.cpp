/*
 * Decodes minisign public keys and signature files and checks data against them. Both text forms
 * are split by lines_of, and their Base64 lines must decode to exact sizes. verify_minisign checks
 * the layout first, then the key id, then the signature over the data, and last the second
 * signature, which covers the first one and the trusted comment. The comment is returned only
 * after all of these have passed.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "session_crypto/session_keys.hpp"

namespace kiv::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their "\n" (and a "\r" before it); a final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller's buffer must outlive the result.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto i = text.find('\n');
    auto line = text.substr(0, i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (i == std::string_view::npos) break;
    text.remove_prefix(i + 1);
  }
  return out;
}

// One deleter with two overloads serves both kinds of OpenSSL object.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const PublicKey& key, std::string_view sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, PkeyFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument has to stay null.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  // OpenSSL gives 1 for a match, 0 for a mismatch and may give a negative value on error;
  // comparing with 1 turns errors into a refusal.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != 64)
    return Error("BLAKE2b-512 is not available");
  return out;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::uint64_t v = 0;
  // Starts at the last byte, the most significant one: 34 12 followed by six zero bytes prints as
  // "1234", without leading zeros.
  for (int i = 7; i >= 0; --i) v = (v << 8) | id[static_cast<std::size_t>(i)];
  return fmt::format("{:X}", v);
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return Error("the update key is not a minisign public key");
  auto raw = session_crypto::base64_decode_strict(lines[1]);
  // 42 bytes are the 2 of "Ed", 8 of key id and 32 of key, which fixes the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return Error("the update key is not a minisign public key");
  PublicKey k;
  std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, k.key.begin());
  return k;
}

// There are two layers of Base64: the outer one wraps the whole file, and the key line inside is
// decoded again.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  auto text = session_crypto::base64_decode_strict(base64_text);
  if (!text) return Error("the update key is not Base64 text");
  return parse_public_key_file(*text);
}

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file, const PublicKey& key) {
  const Error malformed("the update's signature is malformed");
  auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed;
  auto sig = session_crypto::base64_decode_strict(lines[1]);
  auto global = session_crypto::base64_decode_strict(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature has no
  // header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return malformed;
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return malformed;
  std::array<std::uint8_t, 8> id{};
  std::memcpy(id.data(), sig->data() + 2, id.size());
  // The id only selects a clearer message for a wrong key. It proves nothing by itself, so the
  // signature check still follows.
  if (id != key.key_id)
    return make_error("the update was signed with another key ({}, not {})", key_id_text(id), key_id_text(key.key_id));
  std::string_view signature = std::string_view(*sig).substr(10, 64);
  // Declared outside the branch because `message` may become a view into it and is used after the
  // branch ends.
  std::string digest;
  std::string_view message = data;
  if (alg == "ED") {
    auto d = blake2b512(data);
    if (!d) return d.error();
    digest = std::move(*d);
    message = digest;
  }
  if (!ed25519_verify(key, signature, message)) return Error("the update's signature does not match the file");
  std::string_view trusted = lines[2].substr(kTrusted.size());
  // The signed bytes are the raw 64-byte signature and then the comment without its prefix or line
  // ending, so changing either one fails the check.
  std::string signed_comment = std::string(signature) + std::string(trusted);
  if (!ed25519_verify(key, *global, signed_comment)) return Error("the update's trusted comment does not verify");
  return std::string(trusted);
}

}  // namespace kiv::updater
