// The data-channel envelope: what is sealed opens once to the same text, on its own label only, and no change to
// a sealed envelope (nor any text the fuzzer makes up) ever opens.
#include <memory>

#include "common/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "session_crypto/session_keys.hpp"

using namespace kiv;
using namespace kiv::session_crypto;

namespace {

// Keys whose sending side is the receiving side, so that what the agent seals it can also open.
void install_mirrored_keys() {
  auto keys = SessionKeys::for_host("fuzz-session", "fuzz-token");
  keys->send_key = keys->receive_key;
  keys->send_mac_key = keys->receive_mac_key;
  install_session_keys(keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = (install_mirrored_keys(), true);
  (void)installed;
  auto in = fuzz::bytes(data, size);

  // Made-up text: no envelope opens without the key.
  auto raw = open_session_message("kiv-control", in);
  FUZZ_CHECK(!raw.text.has_value());

  // The input as: 1 byte label choice, 2 bytes mutation (position, xor), the rest the plain text.
  if (size < 3) return 0;
  static constexpr std::string_view kLabels[] = {"kiv-control", "kiv-input", "kiv-clipboard", "kiv-file"};
  std::string_view label = kLabels[data[0] % 4];
  std::string_view other = kLabels[(data[0] + 1) % 4];
  std::size_t pos = data[1];
  auto flip = static_cast<char>(data[2] ? data[2] : 1);
  std::string plain(in.substr(3));
  if (!text::is_valid_utf8(plain)) return 0;

  auto sealed = encrypt_session_message(label, plain);
  FUZZ_CHECK(sealed.has_value());
  FUZZ_CHECK(sealed->starts_with(kEnvelopePrefix));
  // Another channel's label never opens it; neither does a changed byte; the whole one opens once.
  FUZZ_CHECK(!open_session_message(other, *sealed).text);
  std::string forged = *sealed;
  forged[pos % forged.size()] ^= flip;
  FUZZ_CHECK(!open_session_message(label, forged).text);
  FUZZ_CHECK(!open_session_message(label, forged.substr(0, pos % forged.size())).text);
  auto opened = open_session_message(label, *sealed);
  FUZZ_CHECK(opened.text.has_value() && *opened.text == plain);
  FUZZ_CHECK(!open_session_message(label, *sealed).text);  // a replay
  return 0;
}
