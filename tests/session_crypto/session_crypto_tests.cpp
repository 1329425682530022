/*
 * Checks that messages sealed and opened by the session crypto code agree with a WebCrypto
 * implementation run in Node, and that received envelopes, counters and stored tokens follow their
 * rules. An envelope here is "R1." plus the Base64 of an 8-byte counter, a 16-byte IV, the
 * ciphertext and a 32-byte tag. The installed session keys are shared by the whole process, so the
 * first test depends on running before any install, and each later test that uses them installs
 * its own. Expected values come from the Node script for interoperability and from a hand-built
 * viewer envelope for the receiving rules. The token store tests use a local object and no
 * installed keys.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

#include "app_log/app_log.hpp"
#include "common/text.hpp"
#include "session_crypto/session_keys.hpp"
#include "session_crypto/session_secrets.hpp"
#include "support/test_log.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::session_crypto;
using nlohmann::json;

namespace {

using test::log_mark;
using test::log_since;

// Runs all jobs in a single Node process, passing the array as one argument; callers read the
// answers by job index. KIV_WEBCRYPTO_ORACLE must hold the script's path. A non-zero exit is only
// recorded, so parsing still goes ahead and throws if the output is not JSON.
json oracle(const json& jobs) {
  auto r = test::run_process({"node", std::getenv("KIV_WEBCRYPTO_ORACLE"), jobs.dump()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out);
}

std::string hex(std::string_view s) { return text::hex_lower(s); }
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  return text::hex_lower(std::span<const std::uint8_t>(a.data(), a.size()));
}

std::string b64(std::string_view raw) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < raw.size(); i += 3) {
    // The casts to an unsigned byte matter: a plain char of 0x80 or above may be negative and
    // would smear sign bits over the other two bytes. For "abc" v is 0x616263, which gives "YWJj".
    unsigned v = (std::uint8_t(raw[i]) << 16) | (std::uint8_t(raw[i + 1]) << 8) | std::uint8_t(raw[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left over gives two symbols and "==", two bytes give three symbols and "=".
  if (raw.size() - i == 1) {
    unsigned v = std::uint8_t(raw[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    unsigned v = (std::uint8_t(raw[i]) << 16) | (std::uint8_t(raw[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// What the viewer side seals toward the host: viewer-to-host keys, a chosen counter and plain text bytes.
std::string viewer_seal(std::string_view sid, std::string_view token, std::string_view label, std::uint64_t counter,
                        std::string_view plain, std::string_view iv_byte = "\x11") {
  auto k = derive_channel_keys(sid, token, kViewerToHost);
  Key32 key{}, mk{};
  // The derived block is 64 bytes: the first half is the cipher key, the second half the MAC key.
  std::memcpy(key.data(), k.data(), 32);
  std::memcpy(mk.data(), k.data() + 32, 32);
  Iv16 iv{};
  // Only the first byte of iv_byte is used, repeated 16 times, so the view must not be empty.
  iv.fill(std::uint8_t(iv_byte[0]));
  auto ct = aes_256_ctr64(key, iv, plain);
  // The tag covers the label and the counter as well as the IV and ciphertext, so an envelope
  // moved to another label fails authentication.
  auto tag = session_message_mac(mk, label, counter, iv, ct);
  std::string raw(8, '\0');
  // Big-endian: counter 258 puts 2 in raw[7] and 1 in raw[6].
  for (int i = 0; i < 8; ++i) raw[7 - i] = char(counter >> (8 * i));
  raw.append(reinterpret_cast<const char*>(iv.data()), 16);
  raw += ct;
  raw.append(reinterpret_cast<const char*>(tag.data()), 32);
  return "R1." + b64(raw);
}

}  // namespace

// Runs first: nothing has installed keys yet in this process.
TEST(Envelope, PassesTextsThroughBeforeAnySessionStarted) {
  EXPECT_EQ(encrypt_session_message("kiv-input", "hello").value(), "hello");
  // Without keys even a text that looks like an envelope is handed on unchanged.
  EXPECT_EQ(decrypt_session_message("kiv-input", "R1.AAAA").value(), "R1.AAAA");
  // The UTF-8 check applies without keys too: 0xff can't occur in valid UTF-8.
  EXPECT_FALSE(decrypt_session_message("kiv-input", "\xff\xfe").has_value());
}

TEST(Envelope, KeysAndCounterModeMatchWebCrypto) {
  // The IV's low half starts two blocks before its wrap: OpenSSL's own CTR would carry into the high half here.
  Key32 key{};
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i * 7 + 1);
  Iv16 iv{};
  std::memset(iv.data(), 0xab, 8);
  std::memset(iv.data() + 8, 0xff, 8);
  iv[15] = 0xfe;
  // 83 bytes make five full blocks and a partial one. The first two blocks use low halves ending
  // in fe and ff; the third uses a low half of zero while the high half stays at ab bytes, so the
  // data runs past the wrap.
  std::string data(16 * 5 + 3, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i);
  std::string low_zero_iv(16, '\x00');
  auto out = oracle(json::array({
      {{"op", "hkdf"}, {"sessionId", "sess-42"}, {"token", "tök/:en"}, {"direction", "host-to-viewer"}},
      {{"op", "hkdf"}, {"sessionId", ""}, {"token", "t"}, {"direction", "viewer-to-host"}},
      {{"op", "ctr"}, {"key", hex(key)}, {"iv", hex(iv)}, {"data", hex(data)}},
  }));
  EXPECT_EQ(hex(derive_channel_keys("sess-42", "tök/:en", kHostToViewer)), out[0]);
  // An empty session id is a valid input to the derivation.
  EXPECT_EQ(hex(derive_channel_keys("", "t", kViewerToHost)), out[1]);
  EXPECT_EQ(hex(aes_256_ctr64(key, iv, data)), out[2]);
  // Decryption is the same operation.
  EXPECT_EQ(aes_256_ctr64(key, iv, aes_256_ctr64(key, iv, data)), data);
}

TEST(Envelope, WebCryptoOpensWhatTheHostSealsAndTheHostOpensWhatWebCryptoSeals) {
  install_session_keys(SessionKeys::for_host("s-1", "token-1"));
  auto a = encrypt_session_message("kiv-control", "{\"type\":\"ping\",\"timestamp\":1}").value();
  auto b = encrypt_session_message("kiv-control", "ünïcode ✓");
  auto c = encrypt_session_message("kiv-file", "x");
  // Both are dereferenced while the jobs are built, so the test has to stop here if either is
  // empty.
  ASSERT_TRUE(b && c);
  auto out = oracle(json::array({
      {{"op", "open"},
       {"sessionId", "s-1"},
       {"token", "token-1"},
       {"direction", "host-to-viewer"},
       {"label", "kiv-control"},
       {"envelope", a}},
      {{"op", "open"},
       {"sessionId", "s-1"},
       {"token", "token-1"},
       {"direction", "host-to-viewer"},
       {"label", "kiv-control"},
       {"envelope", *b}},
      {{"op", "open"},
       {"sessionId", "s-1"},
       {"token", "token-1"},
       {"direction", "host-to-viewer"},
       {"label", "kiv-file"},
       {"envelope", *c}},
      {{"op", "seal"},
       {"sessionId", "s-1"},
       {"token", "token-1"},
       {"direction", "viewer-to-host"},
       {"label", "kiv-input"},
       {"counter", 5},
       {"iv", std::string(24, 'f') + std::string(8, 'e')},
       {"text", std::string(100, 'q') + "é"}},
  }));
  // Counters start at 1 per label.
  EXPECT_EQ(out[0]["counter"], 1);
  EXPECT_EQ(out[0]["text"], "{\"type\":\"ping\",\"timestamp\":1}");
  EXPECT_EQ(out[1]["counter"], 2);
  EXPECT_EQ(out[1]["text"], "ünïcode ✓");
  EXPECT_EQ(out[2]["counter"], 1);
  // Counter 5 is accepted as the first one received on this label: counters need not start at 1 or
  // be consecutive.
  EXPECT_EQ(decrypt_session_message("kiv-input", out[3].get<std::string>()).value(), std::string(100, 'q') + "é");
}

TEST(Envelope, ReceivedMessagesAreCheckedInOrder) {
  install_session_keys(SessionKeys::for_host("sid", "tok"));
  const std::string L = "kiv-input";
  auto good = [&](std::uint64_t n, std::string_view text = "m") { return viewer_seal("sid", "tok", L, n, text); };
  // 8 + 16 + 0 + 32 bytes, the smallest possible envelope; the 55-byte case below is one byte
  // short of it.
  std::string raw56 = good(9, "");  // decodes to exactly 56 bytes
  // 58 bytes leave one over after groups of three, so this text ends in "==" before the padding is
  // stripped.
  std::string unpadded = good(20, "ab");
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string nonzero_bits = good(21, "abc");  // 59 bytes -> ends in "=" with spare bits in the last symbol
  ASSERT_EQ(nonzero_bits.back(), '=');
  char& last = nonzero_bits[nonzero_bits.size() - 2];
  // With one "=", the last symbol holds four data bits and two zero bits, so its alphabet index is
  // a multiple of 4. The next symbol sets a spare bit and leaves the decoded bytes the same, so
  // only a strict decoder refuses it.
  last = last == 'A' ? 'B' : char(last + 1);
  struct Case {
    std::string label;
    std::string data;
    std::optional<std::string> text;
    std::optional<SessionCryptoError> error;
  };
  // The rows share one session and must stay in this order. Counters 2, 3 and 7 are accepted, so 7
  // and 5 then count as replays. The forged message with counter 8 does not use that number up,
  // which is why the next one gets as far as the UTF-8 check.
  std::vector<Case> cases = {
      {L, good(2, "first skips 1"), "first skips 1", {}},
      {L, good(3), "m", {}},
      {L, good(7), "m", {}},
      {L, good(7), {}, SessionCryptoError::Replayed},
      {L, good(5), {}, SessionCryptoError::Replayed},
      {"kiv-control", good(8), {}, SessionCryptoError::BadTag},  // replayed on another channel
      {L, viewer_seal("sid", "other", L, 8, "m"), {}, SessionCryptoError::BadTag},
      {L, good(8, "\xc3\x28"), {}, SessionCryptoError::Malformed},  // valid tag, not UTF-8: counter 8 is used up
      {L, good(8), {}, SessionCryptoError::Replayed},
      {L, raw56, "", {}},
      {L, unpadded, {}, SessionCryptoError::Malformed},
      {L, nonzero_bits, {}, SessionCryptoError::Malformed},
      {L, "R1." + b64(std::string(55, 'x')), {}, SessionCryptoError::Malformed},
      {L, "R1.@@@@", {}, SessionCryptoError::Malformed},
      {L, "{\"type\":\"release_all_keys\"}", {}, SessionCryptoError::NotEncrypted},
      {L, "\xff", {}, {}},  // not UTF-8 at all: dropped without a reason
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = open_session_message(cases[i].label, cases[i].data);
    EXPECT_EQ(r.text, cases[i].text) << "case " << i;
    EXPECT_EQ(r.error, cases[i].error) << "case " << i;
  }
}

TEST(Envelope, DropsAreLoggedWithTheLabelAndReason) {
  install_session_keys(SessionKeys::for_host("sid", "tok"));
  // Taken before the drops so that lines logged by earlier tests can't satisfy the searches.
  auto mark = log_mark();
  EXPECT_FALSE(decrypt_session_message("kiv-clipboard", "plain").has_value());
  EXPECT_FALSE(decrypt_session_message("kiv-file", viewer_seal("sid", "nope", "kiv-file", 1, "x")).has_value());
  auto lines = log_since(mark);
  EXPECT_NE(lines.find(" WARN kiv_zuvu_agent::webrtc_peer: Dropped an unencrypted kiv-clipboard message: the other "
                       "PC must update Kiv Connect"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" WARN kiv_zuvu_agent::webrtc_peer: Dropped a kiv-file message that failed authentication: "
                       "BadTag"),
            std::string::npos)
      << lines;
}

TEST(Envelope, ANewSessionStartsFreshCountersAndAFailingRandomSourceDropsTheMessage) {
  install_session_keys(SessionKeys::for_host("a", "b"));
  // This points at the live session state, so the counter read below reflects the two messages
  // sealed after it was fetched.
  auto k = current_session_keys();
  ASSERT_TRUE(encrypt_session_message("kiv-input", "1"));
  ASSERT_TRUE(encrypt_session_message("kiv-input", "2"));
  EXPECT_EQ(k->send_counters.at("kiv-input"), 2u);
  // The same id and token again: installing keys is what restarts the counters, not a change of
  // credentials.
  install_session_keys(SessionKeys::for_host("a", "b"));
  ASSERT_TRUE(encrypt_session_message("kiv-input", "1"));
  EXPECT_EQ(current_session_keys()->send_counters.at("kiv-input"), 1u);

  auto mark = log_mark();
  // The third argument replaces the random source; returning false simulates its failure.
  install_session_keys(SessionKeys::for_host("a", "b", [](std::uint8_t*, std::size_t) { return false; }));
  EXPECT_FALSE(encrypt_session_message("kiv-input", "secret").has_value());
  bool sent = false;
  auto r = seal_and_send("kiv-input", "secret", [&](std::string_view) {
    sent = true;
    return Result<void>();
  });
  EXPECT_FALSE(r.ok());
  // The send callback must not run when sealing fails, or something unsealed could go out.
  EXPECT_FALSE(sent);
  EXPECT_NE(log_since(mark).find("ERROR kiv_zuvu_agent::webrtc_peer: Dropped a kiv-input message: the system's "
                                 "random source failed"),
            std::string::npos);
}

TEST(Envelope, ConcurrentSendersOnOneLabelKeepCountersInWireOrder) {
  install_session_keys(SessionKeys::for_host("c", "d"));
  std::mutex wire_mutex;
  std::vector<std::uint64_t> wire;
  auto sender = [&] {
    for (int i = 0; i < 500; ++i) {
      auto r = seal_and_send("kiv-clipboard", "m", [&](std::string_view env) {
        // The counter is the first 8 bytes: three groups of four Base64 symbols cover them.
        static const std::string t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::uint64_t c = 0;
        int taken = 0;
        for (int g = 0; g < 3; ++g) {
          unsigned v = 0;
          // Index 3 skips the "R1." prefix; each symbol adds six bits, so a group yields 24.
          for (int j = 0; j < 4; ++j) v = (v << 6) | unsigned(t.find(env[3 + g * 4 + j]));
          // Three groups hold nine bytes; the limit on taken leaves out the ninth, which is the
          // first IV byte.
          for (int j = 2; j >= 0 && taken < 8; --j, ++taken) c = (c << 8) | ((v >> (8 * j)) & 0xff);
        }
        // This lock only protects the vector. The order has to come from seal_and_send: if sealing
        // and sending were not one step per label, a later counter could be recorded first.
        std::lock_guard lk(wire_mutex);
        wire.push_back(c);
        return Result<void>();
      });
      // A failure here only leaves this thread's lambda; the size check after the joins then fails
      // the test.
      ASSERT_TRUE(r.ok());
    }
  };
  std::thread a(sender), b(sender);
  a.join();
  b.join();
  ASSERT_EQ(wire.size(), 1000u);
  // Two senders of 500 messages must give exactly 1 to 1000, with no gap, repeat or swap.
  for (std::size_t i = 0; i < wire.size(); ++i) ASSERT_EQ(wire[i], i + 1);
}

TEST(SessionSecrets, StoresTokensWithinTheLengthLimits) {
  SessionSecrets s;
  struct Case {
    std::string id;
    std::string token;
    bool ok;
  };
  // Ids may be empty and reach 64 bytes; tokens need 1 to 512. The rows sit on each limit and one
  // past it.
  std::vector<Case> cases = {{std::string(64, 'i'), std::string(512, 't'), true},
                             {"", "t", true},
                             {std::string(65, 'i'), "t", false},
                             {"x", std::string(513, 't'), false},
                             {"y", "", false},
                             {[] {
                                std::string id;
                                // Each "é" takes two bytes, so this id would pass a limit counted
                                // in characters and shows that bytes are counted.
                                for (int i = 0; i < 32; ++i) id += "é";
                                return id + "a";  // 33 characters, 65 bytes
                              }(),
                              "t", false}};
  for (auto& c : cases) {
    auto r = stash_session_secret(s, c.id, c.token);
    EXPECT_EQ(r.ok(), c.ok) << c.id.size() << "/" << c.token.size();
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "invalid");
      // A refused pair must leave nothing stored under its id.
      EXPECT_FALSE(session_secret(s, c.id).has_value());
    } else {
      EXPECT_EQ(session_secret(s, c.id), c.token);
    }
  }
  // The empty id already holds "t" from the table, so this checks that a second stash replaces the
  // token.
  ASSERT_TRUE(stash_session_secret(s, "", "second").ok());
  EXPECT_EQ(session_secret(s, ""), "second");
  forget_session_secret(s, "");
  // Forgetting an unknown id has no effect and reports nothing.
  forget_session_secret(s, "never stored");
  EXPECT_FALSE(session_secret(s, "").has_value());
}
