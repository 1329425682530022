// The updater's minisign check, with a key of the target's own. The first byte chooses the mode:
//  even: the rest is a file; its signature (made here, prehashed or legacy by the next bit) verifies, and the
//        same signature never verifies a changed file, nor with a changed trusted comment;
//  odd:  the rest is a signature file for a fixed file; it may verify only when the bytes it signs with, its
//        trusted comment and its global signature are those of the file's own signature (so no changed
//        signature verifies; only the unsigned "untrusted comment" and the line endings may differ).
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "fuzz/fuzz_check.hpp"
#include "updater/minisign.hpp"

using namespace kiv;

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::array<std::uint8_t, 32> kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::string_view kKeyId = "kivfuzz1";
constexpr std::string_view kFixedFile = "kiv-desk-agent-1.0.8-Linux.tar.gz\n";
constexpr std::string_view kComment = "timestamp:1767225600\tfile:kiv-desk-agent-1.0.8-Linux.tar.gz";

EVP_PKEY* secret_key() {
  static EVP_PKEY* const k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size());
  return k;
}

updater::PublicKey public_key() {
  updater::PublicKey pk;
  std::copy(kKeyId.begin(), kKeyId.end(), pk.key_id.begin());
  std::size_t len = pk.key.size();
  EVP_PKEY_get_raw_public_key(secret_key(), pk.key.data(), &len);
  return pk;
}

std::string sign(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, secret_key());
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return sig;
}

std::string blake2b(std::string_view data) {
  std::string out(64, '\0');
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(), nullptr);
  return out;
}

// What a signature file signs with: the algorithm, key id and signature; the trusted comment; the global signature.
struct Signed {
  std::string sig_line, comment, global;
  bool operator==(const Signed&) const = default;
};

Signed make_signature(std::string_view file, bool prehashed, std::string_view comment) {
  std::string sig = sign(prehashed ? std::string_view(blake2b(file)) : file);
  Signed s;
  s.sig_line = std::string(prehashed ? "ED" : "Ed") + std::string(kKeyId) + sig;
  s.comment = comment;
  s.global = sign(sig + std::string(comment));
  return s;
}

std::string file_text(const Signed& s) {
  return "untrusted comment: signature from the fuzz key\n" + base64::encode(s.sig_line) +
         "\ntrusted comment: " + s.comment + "\n" + base64::encode(s.global) + "\n";
}

// The signed parts of a signature file's text, read the way minisign files are laid out.
std::optional<Signed> signed_parts(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto i = text.find('\n');
    auto line = text.substr(0, i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (i == std::string_view::npos) break;
    text.remove_prefix(i + 1);
  }
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted)) return std::nullopt;
  auto sig = base64::decode_strict(lines[1]);
  auto global = base64::decode_strict(lines[3]);
  if (!sig || !global) return std::nullopt;
  return Signed{*sig, std::string(lines[2].substr(kTrusted.size())), *global};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const updater::PublicKey key = public_key();
  auto rest = fuzz::bytes(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    bool prehashed = (data[0] & 2) != 0;
    auto good = make_signature(rest, prehashed, kComment);
    auto ok = updater::verify_minisign(rest, file_text(good), key);
    FUZZ_CHECK(ok.ok() && *ok == kComment);
    // One byte of the file changed, one byte added, the last one gone.
    std::string changed(rest);
    if (!changed.empty()) {
      changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
      FUZZ_CHECK(!updater::verify_minisign(changed, file_text(good), key).ok());
      FUZZ_CHECK(!updater::verify_minisign(rest.substr(0, rest.size() - 1), file_text(good), key).ok());
    }
    FUZZ_CHECK(!updater::verify_minisign(std::string(rest) + "x", file_text(good), key).ok());
    // The trusted comment changed, or the signature of the other form.
    auto other_comment = good;
    other_comment.comment += "x";
    FUZZ_CHECK(!updater::verify_minisign(rest, file_text(other_comment), key).ok());
    auto other_form = good;
    other_form.sig_line[1] = prehashed ? 'd' : 'D';
    FUZZ_CHECK(!updater::verify_minisign(rest, file_text(other_form), key).ok());
    return 0;
  }
  auto verified = updater::verify_minisign(kFixedFile, rest, key);
  if (!verified) return 0;
  auto parts = signed_parts(rest);
  FUZZ_CHECK(parts.has_value());
  bool prehashed = parts->sig_line.starts_with("ED");
  FUZZ_CHECK(*parts == make_signature(kFixedFile, prehashed, parts->comment));
  FUZZ_CHECK(parts->comment == kComment);
  FUZZ_CHECK(*verified == kComment);
  return 0;
}
