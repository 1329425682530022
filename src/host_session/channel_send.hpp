#pragma once
// Sending a sealed text on one of the session's channels, through a seam the handlers can be given in tests.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "rtc/peer_connection.hpp"
#include "session_crypto/session_keys.hpp"

namespace kiv::host_session {

// Puts one text, already sealed, on the wire.
using TextSender = std::function<Result<void>(std::string_view)>;

// A sender over a data channel (held for as long as the sender lives).
TextSender channel_text_sender(std::shared_ptr<rtc::DataChannel> channel);

// The length of the envelope ("R1." + Base64 of counter, IV, ciphertext and tag) of a text of `n` bytes.
constexpr std::size_t sealed_length(std::size_t n) {
  return session_crypto::kEnvelopePrefix.size() + 4 * ((session_crypto::kEnvelopeMinBytes + n + 2) / 3);
}

// Seals `text` for `label` and sends it; the label's counter and the wire stay in one order. A text whose
// envelope would not fit in one data-channel message is refused before anything is sealed.
Result<void> seal_and_send_text(std::string_view label, const TextSender& send, std::string_view text);

}  // namespace kiv::host_session
