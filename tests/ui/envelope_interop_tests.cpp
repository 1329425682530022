// The page's envelope (ui/src/protocol/envelope.js, run by Node's Web Crypto) against the C++ envelope of the
// host: vectors sealed here are opened by the UI module, and what the UI module seals is opened here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "session_crypto/session_keys.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::session_crypto;
using nlohmann::json;

namespace {

constexpr std::string_view kSid = "sess-7f3a";
constexpr std::string_view kToken = "tok-\xc3\xa9-0123456789";  // non-ASCII on purpose

Iv16 g_iv{};
bool fixed_iv(std::uint8_t* out, std::size_t n) {
  std::memcpy(out, g_iv.data(), n);
  return true;
}

std::string hex(std::span<const std::uint8_t> b) { return text::hex_lower(b); }

// Seals with the keys of `direction`, a chosen counter and IV, as either side would.
std::string seal(std::string_view direction, std::string_view label, std::uint64_t counter, const Iv16& iv,
                 std::string_view plain) {
  auto k = derive_channel_keys(kSid, kToken, direction);
  Key32 key{}, mk{};
  std::memcpy(key.data(), k.data(), 32);
  std::memcpy(mk.data(), k.data() + 32, 32);
  auto ct = aes_256_ctr64(key, iv, plain);
  auto tag = session_message_mac(mk, label, counter, iv, ct);
  std::string raw(8, '\0');
  for (int i = 0; i < 8; ++i) raw[7 - i] = char(counter >> (8 * i));
  raw.append(reinterpret_cast<const char*>(iv.data()), 16);
  raw += ct;
  raw.append(reinterpret_cast<const char*>(tag.data()), 32);
  return "R1." + base64::encode(raw);
}

json run_ui(const json& jobs) {
  test::TempDir dir;
  test::write_file(dir / "jobs.json", jobs.dump());
  const std::string cli = std::string(std::getenv("KIV_SOURCE_DIR")) + "/tests/ui/support/envelope-cli.mjs";
  auto r = test::run_process({"node", cli, (dir / "jobs.json").string()}, {}, {}, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out);
}

json job(std::string op) { return {{"op", std::move(op)}, {"sessionId", kSid}, {"token", kToken}}; }

}  // namespace

TEST(EnvelopeInterop, TheUiOpensWhatTheHostSealsAndDropsWhatItMust) {
  install_session_keys(SessionKeys::for_host(kSid, kToken, &fixed_iv));
  // The host's own sealing, with its counters: 1 and 2 on "kiv-control", 1 on "kiv-file".
  g_iv.fill(0x21);
  auto first = *encrypt_session_message("kiv-control", R"({"type":"monitors_list","monitors":[]})");
  // An IV whose low 8 bytes are all ones: the block counter wraps inside a 40-byte text without carrying.
  for (int i = 0; i < 8; ++i) g_iv[i] = std::uint8_t(0xa0 + i);
  for (int i = 8; i < 16; ++i) g_iv[i] = 0xff;
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ASSERT_EQ(forty.size(), 40u);
  auto wrapping = *encrypt_session_message("kiv-control", forty);
  g_iv.fill(0x42);
  auto file = *encrypt_session_message("kiv-file", "ünïcødé ✓");
  install_session_keys(nullptr);

  // Flipping a low bit of the last symbol before the padding keeps the length and the tag input intact only if
  // the reader accepts non-canonical text, which it must not.
  Iv16 iv{};
  iv.fill(0x33);
  auto padded = seal(kHostToViewer, "kiv-clipboard", 1, iv, "ok");
  ASSERT_EQ(padded.back(), '=');
  std::string noncanonical = padded;
  const auto at = noncanonical.find_last_not_of('=');
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto symbol = alphabet.find(noncanonical[at]);
  ASSERT_NE(symbol, std::string_view::npos);
  noncanonical[at] = alphabet[symbol ^ 1];
  ASSERT_TRUE(base64::decode_strict(padded.substr(3)));
  ASSERT_FALSE(base64::decode_strict(noncanonical.substr(3)));

  auto too_short = "R1." + base64::encode(std::string(55, '\x01'));
  auto wrong_direction = seal(kViewerToHost, "kiv-input", 1, iv, R"({"type":"release_all_keys"})");
  auto counter_zero = seal(kHostToViewer, "kiv-input", 0, iv, "zero");
  auto input_one = seal(kHostToViewer, "kiv-input", 1, iv, "one");
  auto unsealed = std::string(R"({"type":"pong","timestamp":1})");

  json open = job("open");
  open["messages"] = json::array({
      {"kiv-control", first},           // text
      {"kiv-control", wrapping},        // text (40 bytes across the wrap)
      {"kiv-control", first},           // replay
      {"kiv-file", file},               // text, own counter per label
      {"kiv-clipboard", noncanonical},  // malformed
      {"kiv-clipboard", padded},        // text: the drop before did not spend the counter
      {"kiv-clipboard", too_short},     // malformed
      {"kiv-input", wrong_direction},   // bad tag
      {"kiv-input", counter_zero},      // replay: 0 is not above 0
      {"kiv-input", unsealed},          // unencrypted
      {"kiv-input", input_one},         // text
      {"kiv-file", first},              // bad tag: the label is part of the tag
  });
  auto got = run_ui(json::array({open}))[0];
  json want = json::array({
      {{"text", R"({"type":"monitors_list","monitors":[]})"}},
      {{"text", forty}},
      {{"drop", "replay"}},
      {{"text", "ünïcødé ✓"}},
      {{"drop", "malformed"}},
      {{"text", "ok"}},
      {{"drop", "malformed"}},
      {{"drop", "bad tag"}},
      {{"drop", "replay"}},
      {{"drop", "unencrypted"}},
      {{"text", "one"}},
      {{"drop", "bad tag"}},
  });
  EXPECT_EQ(got, want);
}

TEST(EnvelopeInterop, TheHostOpensWhatTheUiSealsWithCountersFromOneOnEachLabel) {
  json seal_job = job("seal");
  json msgs = json::array();
  const std::vector<std::string> labels = {"kiv-input", "kiv-control", "kiv-clipboard", "kiv-file"};
  for (int i = 0; i < 6; ++i)
    for (const auto& l : labels) msgs.push_back({l, l + " #" + std::to_string(i + 1) + " \xe2\x9c\x93"});
  seal_job["messages"] = msgs;

  // The same counter, IV and text sealed by the UI and here give the same envelope.
  Iv16 iv{};
  for (int i = 0; i < 8; ++i) iv[i] = std::uint8_t(i);
  for (int i = 8; i < 16; ++i) iv[i] = 0xff;
  const std::string forty(40, 'x');
  json fixed = job("sealFixed");
  fixed["label"] = "kiv-file";
  fixed["counter"] = 9;
  fixed["ivHex"] = hex(iv);
  fixed["text"] = forty;

  auto out = run_ui(json::array({seal_job, fixed}));
  EXPECT_EQ(out[1].get<std::string>(), seal(kViewerToHost, "kiv-file", 9, iv, forty));

  install_session_keys(SessionKeys::for_host(kSid, kToken));
  std::map<std::string, int> seen;
  for (const auto& row : out[0]) {
    const auto label = row[0].get<std::string>();
    const auto envelope = row[1].get<std::string>();
    auto raw = base64::decode_strict(std::string_view(envelope).substr(3));
    ASSERT_TRUE(raw);
    std::uint64_t counter = 0;
    for (int i = 0; i < 8; ++i) counter = (counter << 8) | std::uint8_t((*raw)[i]);
    const int n = ++seen[label];
    EXPECT_EQ(counter, std::uint64_t(n)) << label;
    auto opened = open_session_message(label, envelope);
    ASSERT_TRUE(opened.text) << label << " #" << n;
    EXPECT_EQ(*opened.text, label + " #" + std::to_string(n) + " \xe2\x9c\x93");
    // The network replaying it changes nothing: the host drops it.
    EXPECT_EQ(open_session_message(label, envelope).error, SessionCryptoError::Replayed);
  }
  EXPECT_EQ(seen.size(), 4u);
  install_session_keys(nullptr);
}
