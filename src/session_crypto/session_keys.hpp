#pragma once
// The data-channel envelope of a host session: per-direction keys derived from the session id and token,
// AES-256 in counter mode (the counter steps in the low 64 bits of the block only), an HMAC-SHA256 tag over
// label, counter, IV and ciphertext, and per-label counters against replays.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/result.hpp"

namespace kiv::session_crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Iv16 = std::array<std::uint8_t, 16>;
using Tag32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kEnvelopePrefix = "R1.";
inline constexpr std::size_t kEnvelopeMinBytes = 56;
inline constexpr std::string_view kHostToViewer = "host-to-viewer";
inline constexpr std::string_view kViewerToHost = "viewer-to-host";

// HKDF-SHA256: salt = session id, key material = session token, info = "kiv-dc-v1 " + direction; 64 bytes
// (AES key, then HMAC key).
std::array<std::uint8_t, 64> derive_channel_keys(std::string_view session_id, std::string_view session_token,
                                                 std::string_view direction);

// AES-256 in counter mode whose first counter block is `iv`; each further block increments the last 8 bytes of
// the block as a big-endian number that wraps without carrying into the first 8 bytes. Encrypts and decrypts.
std::string aes_256_ctr64(const Key32& key, const Iv16& iv, std::string_view data);

// HMAC-SHA256 under `mac_key` over label, 0x00, the counter (8 bytes big-endian), the IV and the ciphertext.
Tag32 session_message_mac(const Key32& mac_key, std::string_view label, std::uint64_t counter, const Iv16& iv,
                          std::string_view ciphertext);

// Fills `n` bytes of `out` with random bytes; false when the source failed.
using RandomSource = bool (*)(std::uint8_t* out, std::size_t n);

// The keys of the current host session, with the last counter sent and accepted per label.
struct SessionKeys {
  // Where the IVs come from: the operating system's source, or one a test hands to these keys alone.
  RandomSource random_source = nullptr;
  Key32 send_key{};
  Key32 send_mac_key{};
  Key32 receive_key{};
  Key32 receive_mac_key{};
  std::mutex send_mutex;
  std::map<std::string, std::uint64_t, std::less<>> send_counters;
  std::mutex receive_mutex;
  std::map<std::string, std::uint64_t, std::less<>> receive_counters;

  // The host's keys: it seals with "host-to-viewer" and opens "viewer-to-host"; fresh counters. Null
  // `random_source`: the operating system's.
  static std::shared_ptr<SessionKeys> for_host(std::string_view session_id, std::string_view session_token,
                                               RandomSource random_source = nullptr);
};

// SESSION_KEYS: puts the keys of a newly started session in place (the previous keys are released). Waits for
// running encryptions and decryptions; those started later use the new keys.
void install_session_keys(std::shared_ptr<SessionKeys> keys);
// The installed keys, or null before the first session.
std::shared_ptr<SessionKeys> current_session_keys();

// Standard Base64 with canonical "=" padding only: whole groups of four, no other characters, and zero bits after
// the last symbol (what decodes encodes back to the very same text); nullopt otherwise.
inline std::optional<std::string> base64_decode_strict(std::string_view text) { return base64::decode_strict(text); }

enum class SessionCryptoError { NotEncrypted, Malformed, BadTag, Replayed };
std::string_view error_name(SessionCryptoError e);

// Seals a text for `label`. Without keys the text is returned unchanged. When the random source fails the
// message is dropped: an ERROR line is written and nullopt returned, rather than sealing with a weak IV.
std::optional<std::string> encrypt_session_message(std::string_view label, std::string_view text);

// Opens a received message. Nullopt when it is to be dropped (the reason has been logged, except for bytes that
// are not UTF-8). Without keys a UTF-8 text is returned unchanged.
std::optional<std::string> decrypt_session_message(std::string_view label, std::string_view bytes);

// The same check with the reason given back instead of logged; the plain text on success.
struct Opened {
  std::optional<std::string> text;
  std::optional<SessionCryptoError> error;  // set when a check failed
};
Opened open_session_message(std::string_view label, std::string_view bytes);

// Seals `text` and hands the envelope to `send` with the label's send lock held, so that two senders on one
// label cannot put their counters on the wire out of order. A message dropped by the sealing (random source
// failure) is an error and `send` is not called.
Result<void> seal_and_send(std::string_view label, std::string_view text,
                           const std::function<Result<void>(std::string_view)>& send);

}  // namespace kiv::session_crypto
