#include "session_crypto/session_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <stdexcept>

#include "app_log/app_log.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"

namespace kiv::session_crypto {

namespace {

constexpr std::string_view kTarget = "kiv_zuvu_agent::webrtc_peer";
constexpr std::string_view kInfoPrefix = "kiv-dc-v1 ";

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// SESSION_KEYS.
std::shared_mutex g_keys_lock;
// Null while no keys are installed. Sealing and opening hold g_keys_lock shared for the whole
// message, so a change of keys waits for messages in progress.
std::shared_ptr<SessionKeys> g_keys;

bool fill_random(const SessionKeys& keys, std::uint8_t* out, std::size_t n) {
  if (keys.random_source) return keys.random_source(out, n);
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// Most significant byte first: 0x0102 ends up as six zero bytes, then 1, then 2. The envelope, the
// tag input and the CTR block share this order.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_be64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void log_drop(std::string_view label, SessionCryptoError e) {
  if (e == SessionCryptoError::NotEncrypted)
    log::warn(kTarget, "Dropped an unencrypted {} message: the other PC must update Kiv Connect", label);
  else
    log::warn(kTarget, "Dropped a {} message that failed authentication: {}", label, error_name(e));
}

// One lock per label for seal_and_send, never removed (there are four labels).
std::mutex g_label_locks_mutex;
std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> g_label_locks;

// The map's mutex covers only the lookup and is released on return. The reference stays valid
// because entries are not removed and each lock sits behind its own pointer.
std::mutex& label_lock(std::string_view label) {
  std::lock_guard lk(g_label_locks_mutex);
  auto it = g_label_locks.find(label);
  if (it == g_label_locks.end()) it = g_label_locks.emplace(std::string(label), std::make_unique<std::mutex>()).first;
  return *it->second;
}

}  // namespace

std::array<std::uint8_t, 64> derive_channel_keys(std::string_view session_id, std::string_view session_token,
                                                 std::string_view direction) {
  // The direction is part of the info text, so the two directions of one session get different
  // keys. A change to the prefix or the direction text changes every key, and both peers must make
  // it together.
  std::string info = std::string(kInfoPrefix) + std::string(direction);
  std::array<std::uint8_t, 64> out{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // An empty salt or key is legal for HKDF; OpenSSL wants a non-null pointer for either.
  static const char kEmpty[1] = {0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<char*>(session_token.empty() ? kEmpty : session_token.data()),
                                        session_token.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<char*>(session_id.empty() ? kEmpty : session_id.data()), session_id.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()), OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  // Both free functions accept null, so a failed fetch needs no separate path.
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) {
    // OpenSSL's HKDF only fails when the library itself is broken; derive by the RFC 5869 steps instead.
    unsigned int len = 0;
    std::uint8_t prk[32];
    HMAC(EVP_sha256(), session_id.data(), static_cast<int>(session_id.size()), bytes(session_token),
         session_token.size(), prk, &len);
    std::string t1in = info + '\x01';
    HMAC(EVP_sha256(), prk, 32, bytes(t1in), t1in.size(), out.data(), &len);
    // The second block is computed over the first one, so out's first 32 bytes must be in place
    // here. Two blocks of 32 fill the 64 bytes.
    std::string t2in(reinterpret_cast<const char*>(out.data()), 32);
    t2in += info;
    t2in += '\x02';
    HMAC(EVP_sha256(), prk, 32, bytes(t2in), t2in.size(), out.data() + 32, &len);
    OPENSSL_cleanse(prk, sizeof prk);
  }
  return out;
}

// Serves both directions, since CTR mode XORs the same key stream onto plain text and ciphertext.
// The output is as long as the input, and the upper eight bytes of the IV never change.
std::string aes_256_ctr64(const Key32& key, const Iv16& iv, std::string_view data) {
  std::string out(data.size(), '\0');
  // OpenSSL's CTR carries into all 128 bits; the peer's counter wraps in the low 64. The carry can only differ
  // at the wrap of the low half, so run OpenSSL's CTR up to that block and restart there with the low half at 0.
  Iv16 block = iv;
  std::uint64_t low = get_be64(block.data() + 8);
  std::size_t done = 0;
  CipherCtx c;
  if (!c.ctx) throw std::runtime_error("AES-256-CTR: out of memory");
  while (done < data.size()) {
    std::uint64_t blocks_before_wrap = ~low + 1;  // 2^64 - low, 0 meaning "more than any message"
    std::size_t left = data.size() - done;
    std::size_t chunk = left;
    // With low at 2^64 - 1 and 40 bytes, one block is left before the wrap and three are needed:
    // the first pass takes 16 bytes, low becomes 0, and the second takes the remaining 24. With
    // low at 2^64 - 3 the three blocks just fit, so no split is made.
    if (blocks_before_wrap != 0 && blocks_before_wrap < (left + 15) / 16)
      chunk = static_cast<std::size_t>(blocks_before_wrap) * 16;
    int outl = 0;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_ctr(), nullptr, key.data(), block.data()) != 1 ||
        EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data() + done), &outl, bytes(data) + done,
                          static_cast<int>(chunk)) != 1)
      throw std::runtime_error("AES-256-CTR failed");
    done += chunk;
    low += chunk / 16;  // wraps to 0 exactly at the restart point
    put_be64(block.data() + 8, low);
  }
  return out;
}

Tag32 session_message_mac(const Key32& mac_key, std::string_view label, std::uint64_t counter, const Iv16& iv,
                          std::string_view ciphertext) {
  Tag32 tag{};
  // Fetched once: the algorithm object is shared and read-only; each call has its own context.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  // A zero byte followed by the counter. The zero ends the label, so as long as labels contain no
  // zero byte, label and counter cannot run into each other. The peer has to feed the same bytes
  // in the same order.
  std::uint8_t head[9] = {0};
  put_be64(head + 1, counter);
  std::size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, mac_key.data(), mac_key.size(), params) == 1 &&
            EVP_MAC_update(ctx, bytes(label), label.size()) == 1 && EVP_MAC_update(ctx, head, sizeof head) == 1 &&
            EVP_MAC_update(ctx, iv.data(), iv.size()) == 1 &&
            EVP_MAC_update(ctx, bytes(ciphertext), ciphertext.size()) == 1 &&
            EVP_MAC_final(ctx, tag.data(), &len, tag.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  // Throws rather than return the tag, which could still be all zeros after a failure.
  if (!ok || len != tag.size()) throw std::runtime_error("HMAC-SHA256 failed");
  return tag;
}

std::shared_ptr<SessionKeys> SessionKeys::for_host(std::string_view session_id, std::string_view session_token,
                                                   RandomSource random_source) {
  auto keys = std::make_shared<SessionKeys>();
  keys->random_source = random_source;
  auto rx = derive_channel_keys(session_id, session_token, kViewerToHost);
  auto tx = derive_channel_keys(session_id, session_token, kHostToViewer);
  std::memcpy(keys->receive_key.data(), rx.data(), 32);
  std::memcpy(keys->receive_mac_key.data(), rx.data() + 32, 32);
  std::memcpy(keys->send_key.data(), tx.data(), 32);
  std::memcpy(keys->send_mac_key.data(), tx.data() + 32, 32);
  OPENSSL_cleanse(rx.data(), rx.size());
  OPENSSL_cleanse(tx.data(), tx.size());
  return keys;
}

void install_session_keys(std::shared_ptr<SessionKeys> keys) {
  // Declared outside the locked block, so if this is the last owner, the previous keys are
  // destroyed after the lock is released. Passing null leaves no keys installed.
  std::shared_ptr<SessionKeys> old;
  {
    std::unique_lock lk(g_keys_lock);
    old = std::exchange(g_keys, std::move(keys));
  }
}

// The returned pointer shares ownership, so the keys stay valid for the caller even after others
// are installed.
std::shared_ptr<SessionKeys> current_session_keys() {
  std::shared_lock lk(g_keys_lock);
  return g_keys;
}

std::string_view error_name(SessionCryptoError e) {
  switch (e) {
    case SessionCryptoError::NotEncrypted:
      return "NotEncrypted";
    case SessionCryptoError::Malformed:
      return "Malformed";
    case SessionCryptoError::BadTag:
      return "BadTag";
    case SessionCryptoError::Replayed:
      return "Replayed";
  }
  return "Malformed";
}

std::optional<std::string> encrypt_session_message(std::string_view label, std::string_view text) {
  std::shared_lock lk(g_keys_lock);
  if (!g_keys) return std::string(text);
  SessionKeys& k = *g_keys;
  Iv16 iv{};
  if (!fill_random(k, iv.data(), iv.size())) {
    log::error(kTarget, "Dropped a {} message: the system's random source failed", label);
    return std::nullopt;
  }
  std::uint64_t counter;
  {
    std::lock_guard c(k.send_mutex);
    auto it = k.send_counters.find(label);
    if (it == k.send_counters.end()) it = k.send_counters.emplace(std::string(label), 0).first;
    counter = ++it->second;
  }
  std::string ct = aes_256_ctr64(k.send_key, iv, text);
  Tag32 tag = session_message_mac(k.send_mac_key, label, counter, iv, ct);
  std::string raw(24, '\0');
  put_be64(reinterpret_cast<std::uint8_t*>(raw.data()), counter);
  std::memcpy(raw.data() + 8, iv.data(), iv.size());
  raw += ct;
  raw.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return std::string(kEnvelopePrefix) + base64::encode(raw);
}

Opened open_session_message(std::string_view label, std::string_view data) {
  // Input that is not UTF-8 yields neither text nor error, so decrypt_session_message returns
  // nothing and logs nothing.
  if (!text::is_valid_utf8(data)) return {};
  std::shared_lock lk(g_keys_lock);
  if (!g_keys) return {std::string(data), std::nullopt};
  SessionKeys& k = *g_keys;
  if (!text::starts_with(data, kEnvelopePrefix)) return {std::nullopt, SessionCryptoError::NotEncrypted};
  auto raw = base64_decode_strict(data.substr(kEnvelopePrefix.size()));
  if (!raw || raw->size() < kEnvelopeMinBytes) return {std::nullopt, SessionCryptoError::Malformed};
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw->data());
  std::uint64_t counter = get_be64(p);
  Iv16 iv{};
  std::memcpy(iv.data(), p + 8, iv.size());
  // kEnvelopeMinBytes has to equal 24 + 32 = 56, so that the ciphertext ends where the tag begins.
  // An envelope of exactly that size holds an empty text.
  std::string_view ct(raw->data() + 24, raw->size() - kEnvelopeMinBytes);
  Tag32 expect = session_message_mac(k.receive_mac_key, label, counter, iv, ct);
  // Checked before the counter, so a message with a wrong tag cannot move it and cause later
  // genuine ones to be refused. CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(expect.data(), p + raw->size() - 32, 32) != 0) return {std::nullopt, SessionCryptoError::BadTag};
  {
    std::lock_guard c(k.receive_mutex);
    auto it = k.receive_counters.find(label);
    if (it == k.receive_counters.end()) it = k.receive_counters.emplace(std::string(label), 0).first;
    // After counter 5, a 7 is accepted and a 6 arriving later is refused, so messages of one label
    // must arrive in order. Check and update share one lock, or two copies could both pass.
    if (counter <= it->second) return {std::nullopt, SessionCryptoError::Replayed};
    it->second = counter;
  }
  std::string plain = aes_256_ctr64(k.receive_key, iv, ct);
  // The counter has already advanced here, so a message refused at this point cannot be presented
  // again.
  if (!text::is_valid_utf8(plain)) return {std::nullopt, SessionCryptoError::Malformed};
  return {std::move(plain), std::nullopt};
}

std::optional<std::string> decrypt_session_message(std::string_view label, std::string_view data) {
  auto r = open_session_message(label, data);
  if (r.error) log_drop(label, *r.error);
  return std::move(r.text);
}

Result<void> seal_and_send(std::string_view label, std::string_view text,
                           const std::function<Result<void>(std::string_view)>& send) {
  // Held across both sealing and sending. Otherwise one thread could seal number 1, another send
  // number 2 first, and the receiver would drop 1 as replayed. The send callback must not call
  // seal_and_send for the same label, because this lock is not recursive.
  std::lock_guard lk(label_lock(label));
  auto sealed = encrypt_session_message(label, text);
  if (!sealed) return Error("the system's random source failed");
  return send(*sealed);
}

}  // namespace kiv::session_crypto
