/*
 * Seals a text and passes the envelope to a sender; a null channel or an empty sender comes back
 * as an error.
 */
#include "host_session/channel_send.hpp"

#include "session_crypto/session_keys.hpp"

namespace kiv::host_session {

TextSender channel_text_sender(std::shared_ptr<rtc::DataChannel> channel) {
  return [channel = std::move(channel)](std::string_view text) -> Result<void> {
    if (!channel) return Error("no channel");
    return channel->send_text(text);
  };
}

Result<void> seal_and_send_text(std::string_view label, const TextSender& send, std::string_view text) {
  if (!send) return Error("no channel");
  // Measures the envelope, not the text: Base64 turns 3 bytes into 4.
  if (sealed_length(text.size()) > rtc::kMaxMessageBytes)
    return Error(fmt::format("a message of {} bytes does not fit in one data-channel message", text.size()));
  return session_crypto::seal_and_send(label, text, send);
}

}  // namespace kiv::host_session
