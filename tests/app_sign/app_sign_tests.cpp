#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app_sign/request_signature.hpp"
#include "app_sign/signing_path.hpp"
#include "common/env.hpp"
#include "common/sha256.hpp"
#include "common/strict_json.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::app_sign;

namespace {
// The tables are read from the source tree, so an edited table takes effect without a new build.
json::Json fixture(const char* name) {
  auto text = test::read_file(test::source_dir() / "tests" / "app_sign" / name);
  auto j = json::parse(text);
  EXPECT_TRUE(j.ok());
  return j.value();
}
// An unset variable counts as no, so the checks tied to the test key run only when the build says
// so with exactly "1".
bool uses_test_key() { return env::get("KIV_SIGNING_USES_TEST_KEY").value_or("0") == "1"; }
// SHA-256 of zero bytes, which is what a request without a body signs as its body hash.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
}  // namespace

// The table was made with Node's URL class (tests/peers/gen-signing-paths.mjs): what a browser sends.
TEST(SigningPath, MatchesTheBrowserUrlParser) {
  auto rows = fixture("signing_paths.json");
  // A table that was cut short would otherwise pass with hardly anything compared.
  ASSERT_GT(rows.size(), 50u);
  for (const auto& row : rows) {
    auto input = row["input"].get<std::string>();
    EXPECT_EQ(signing_path_of(input), row["expected"].get<std::string>()) << "input: " << input;
  }
}

TEST(Signature, KnownAnswersUnderTheTestKey) {
  if (!uses_test_key()) GTEST_SKIP() << "this build signs with a deployment key";
  for (const auto& v : fixture("signature_vectors.json")) {
    auto method = v["method"].get<std::string>();
    auto path = v["path"].get<std::string>();
    auto hash = v["bodyHash"].get<std::string>();
    // The text to be signed is compared before the signature, so a failure tells whether the text
    // or the signing step is wrong.
    EXPECT_EQ(canonical_request_text(method, path, v["ts"].get<std::string>(), v["nonce"].get<std::string>(), hash),
              v["canonical"].get<std::string>());
    auto s = build_request_signature_at(method, path, hash, v["ts"].get<std::string>(), v["nonce"].get<std::string>());
    EXPECT_EQ(s.sig, v["sig"].get<std::string>()) << method << " " << path;
    EXPECT_EQ(s.app, "zuvu");
  }
}

TEST(Signature, FreshNonceAndTimeStamp) {
  auto a = build_request_signature("post", "/x", kEmptyHash);
  auto b = build_request_signature("post", "/x", kEmptyHash);
  // The time stamp is a plain decimal number without leading zeros; nonce and signature are
  // lower-case hex of 32 and 64 digits.
  std::regex hex32("^[0-9a-f]{32}$"), hex64("^[0-9a-f]{64}$"), ts("^(0|[1-9][0-9]*)$");
  EXPECT_TRUE(std::regex_match(a.nonce, hex32));
  EXPECT_TRUE(std::regex_match(a.sig, hex64));
  EXPECT_TRUE(std::regex_match(a.ts, ts));
  EXPECT_NE(a.nonce, b.nonce);
  // The two requests are identical, so a different signature shows that the nonce is part of what
  // is signed.
  EXPECT_NE(a.sig, b.sig);
  // Taken after both signatures, so a.ts cannot be later. The lower bound allows just under ten
  // seconds, counted in milliseconds.
  auto now = std::stoull(unix_millis_text());
  EXPECT_LE(std::stoull(a.ts), now);
  EXPECT_GT(std::stoull(a.ts), now - 10'000);
  // Same request, same millisecond and nonce: same signature; the method is upper-cased before signing.
  auto c = build_request_signature_at("post", "/x", kEmptyHash, "1", std::string(32, '0'));
  auto d = build_request_signature_at("POST", "/x", kEmptyHash, "1", std::string(32, '0'));
  EXPECT_EQ(c, d);
}

// The order app, ts, nonce, sig is fixed in both forms, since the JSON is compared as text and the
// headers by position.
TEST(Signature, JsonFormAndHeaders) {
  RequestSignature s{"zuvu", "12", std::string(32, 'a'), std::string(64, 'b')};
  EXPECT_EQ(json::dump(to_json(s)), R"({"app":"zuvu","ts":"12","nonce":")" + std::string(32, 'a') + R"(","sig":")" +
                                        std::string(64, 'b') + R"("})");
  auto h = signature_headers(s);
  EXPECT_EQ(h[0], std::make_pair(std::string("x-kiv-app"), std::string("zuvu")));
  EXPECT_EQ(h[1].first, "x-kiv-ts");
  EXPECT_EQ(h[2].first, "x-kiv-nonce");
  EXPECT_EQ(h[3].first, "x-kiv-sig");
  EXPECT_EQ(h[3].second, s.sig);
}

TEST(Signature, HashesAndUpperCase) {
  EXPECT_EQ(sha256::hex(""), kEmptyHash);
  EXPECT_EQ(sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(upper_case("post"), "POST");
  EXPECT_EQ(upper_case("straße"), "STRASSE");
}

TEST(SignCommands, SignRequestUsesThePathAndTheBodyTextAsReceived) {
  if (!uses_test_key()) GTEST_SKIP() << "this build signs with a deployment key";
  // The signature is checked by recomputing it with the same ts and nonce.
  auto s = sign_request("post", "https://h.example/api/client/support?a=1#x", std::nullopt);
  EXPECT_EQ(s.sig, build_request_signature_at("POST", "/api/client/support?a=1", kEmptyHash, s.ts, s.nonce).sig);
  auto rel = sign_request("get", "/api/client/support", std::string(R"({"b": 1, "a":2})"));
  EXPECT_EQ(rel.sig, build_request_signature_at("GET", "/api/client/support", sha256::hex(R"({"b": 1, "a":2})"), rel.ts,
                                                rel.nonce)
                         .sig);
  auto sock = sign_socket_auth("device:auth", "tok");
  EXPECT_EQ(sock.sig, build_request_signature_at("SOCKET", "device:auth", sha256::hex("tok"), sock.ts, sock.nonce).sig);
  // The token itself is never part of the reply.
  EXPECT_EQ(json::dump(to_json(sock)).find("tok\""), std::string::npos);
}
