/*
 * Runs the backend request functions against a fake server and checks both ends: the result the
 * caller gets and the request the server recorded. A test first configures the accepted tokens and
 * the replies, then runs the call with block_on using the address and token from creds, and
 * finally reads the recorded requests from fake.state(). The configuration has to come before the
 * call it is meant for. The tests at the end call the time zone and text helpers directly, without
 * a server.
 */
#include <gtest/gtest.h>

#include "app_sign/request_signature.hpp"
#include "backend/backend_request.hpp"
#include "backend/http_client.hpp"
#include "backend/link_timings.hpp"
#include "support/block_on.hpp"
#include "peers/fake_backend.hpp"

using namespace kiv;
using namespace kiv::backend;
using J = nlohmann::json;
using test::block_on;
using test::FakeBackend;

namespace {

// The default token is the one the fixture tells the server to accept; nullopt stands for a device
// that is not registered. The coroutine reads url and token from the lambda's captures, not from
// its own frame, so the source must outlive the task it returned.
CredentialsSource creds(std::string url, std::optional<std::string> token = std::string("tok-test")) {
  return [url, token]() -> runtime::Task<BackendCredentials> { co_return BackendCredentials{url, token}; };
}

// The request headers as the server saw them, names lower-cased, in order.
std::vector<std::pair<std::string, std::string>> headers_of(const J& request) {
  // The server records names and values alternately in one flat list. Keeping them as a vector of
  // pairs preserves order and duplicates, both of which a map would lose.
  std::vector<std::pair<std::string, std::string>> out;
  const auto& raw = request["headers"];
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    auto name = raw[i].get<std::string>();
    // tolower is undefined for negative values, hence the detour over unsigned char.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(name, raw[i + 1].get<std::string>());
  }
  return out;
}

std::vector<std::string> header_names(const J& request) {
  std::vector<std::string> names;
  for (auto& [n, v] : headers_of(request)) names.push_back(n);
  return names;
}

// The test framework builds a new fixture object for each test, so each one starts with its own
// server and an empty list of requests.
class BackendRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.config({{"tokens", {"tok-test"}}}); }
  FakeBackend fake;
};

}  // namespace

// The address is a working one, so the empty list at the end shows that the missing token stopped
// both calls, not a failed connection. The POST puts its own prefix before the same reason.
TEST_F(BackendRequestTest, NotRegisteredSendsNothing) {
  auto r = block_on(support_messages(creds(fake.base_url(), std::nullopt)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "not registered yet");
  auto s = block_on(send_support_message(creds(fake.base_url(), std::nullopt), "hello", std::nullopt));
  EXPECT_EQ(s.error().text(), "Could not send: not registered yet");
  EXPECT_TRUE(fake.state()["requests"].empty());
}

TEST_F(BackendRequestTest, GetIsSignedWithoutBodyAndHeadersInOrder) {
  fake.config({{"support", {{"status", 200}, {"body", R"({"messages":[{"id":1}]})"}}}});
  auto r = block_on(support_messages(creds(fake.base_url())));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(J::parse(r->dump()), J::parse(R"({"messages":[{"id":1}]})"));
  auto rq = fake.state()["requests"][0];
  // The server checks the signature itself and records null when it found nothing wrong.
  EXPECT_TRUE(rq["sigError"].is_null()) << rq["sigError"];
  EXPECT_EQ(rq["method"], "GET");
  EXPECT_EQ(rq["url"], "/api/client/support");
  EXPECT_EQ(rq["body"], "");
  // Ours, in order; the zone header only when the machine has a zone.
  std::vector<std::string> ours;
  // Headers added by the HTTP library are left out of the comparison. content-type is kept on
  // purpose: a GET without a body must not have one, and it would break the equality below.
  for (auto& n : header_names(rq))
    if (n.starts_with("x-") || n == "content-type") ours.push_back(n);
  std::vector<std::string> want{"x-device-token"};
  // The zone header has its fixed place between the token and the signature headers, so it is
  // added here before them.
  if (local_time_zone()) want.push_back("x-kiv-timezone");
  for (auto n : {"x-kiv-app", "x-kiv-ts", "x-kiv-nonce", "x-kiv-sig"}) want.push_back(n);
  EXPECT_EQ(ours, want);
  for (auto& [n, v] : headers_of(rq))
    if (n == "x-device-token") {
      EXPECT_EQ(v, "tok-test");
    }
}

// The server sees the path with its prefix, so the signature has to cover
// /prefix/api/client/support and not just the part the client appends to the base address.
TEST(BackendRequestPrefix, PostWithPathPrefixSignsTheFullPath) {
  test::FakeBackendOptions o;
  o.prefix = "/prefix";
  FakeBackend fake(o);
  fake.config({{"tokens", {"tok-test"}}});
  auto r = block_on(send_support_message(creds(fake.base_url()), "  hi there \n", std::string("  me@example.com  ")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->dump(), R"({"ok":true})");
  auto rq = fake.state()["requests"][0];
  EXPECT_TRUE(rq["sigError"].is_null()) << rq["sigError"];
  EXPECT_EQ(rq["url"], "/prefix/api/client/support");
  // Blanks and line breaks around message and contact are trimmed, while the space inside "hi
  // there" stays.
  EXPECT_EQ(rq["body"], R"({"body":"hi there","contact":"me@example.com"})");
  auto names = header_names(rq);
  ASSERT_FALSE(names.empty());
  EXPECT_NE(std::find(names.begin(), names.end(), "content-type"), names.end());
  // A missing signature header would make the first search return end(), which is not less than
  // anything, so the check fails in that case too.
  EXPECT_LT(std::find(names.begin(), names.end(), "x-kiv-sig"), std::find(names.begin(), names.end(), "content-type"));
}

// An empty token is not a missing one: nullopt stops the request, an empty string goes out as a
// header with no value. The server is told to accept it.
TEST_F(BackendRequestTest, EmptyTokenIsSentAsItIs) {
  fake.config({{"tokens", {""}}});
  auto r = block_on(support_messages(creds(fake.base_url(), std::string())));
  ASSERT_TRUE(r.ok()) << r.error().text();
  bool seen = false;
  for (auto& [n, v] : headers_of(fake.state()["requests"][0]))
    if (n == "x-device-token") seen = v.empty();
  EXPECT_TRUE(seen);
}

TEST_F(BackendRequestTest, RepliesAndStatusErrors) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;  // the value's JSON, or the error text
  };
  // Error texts keep 300 characters of the body, counted as characters and not bytes: 400 times é
  // is cut to 300, which is still 600 bytes.
  std::string long_ascii(1000, 'x');
  std::string long_multi;
  for (int i = 0; i < 400; ++i) long_multi += "é";
  std::string cut_multi;
  for (int i = 0; i < 300; ++i) cut_multi += "é";
  // A success whose body is empty or not JSON gives null and no error. The redirect is not
  // followed but reported like other failures, although a location header is sent along.
  std::vector<Case> cases{
      {204, "", true, "null"},
      {200, "plain text", true, "null"},
      {200, "[1, 2]", true, "[1,2]"},
      {429, long_ascii, false, "429 Too Many Requests: " + std::string(300, 'x')},
      {500, long_multi, false, "500 Internal Server Error: " + cut_multi},
      {599, "x", false, "599 <unknown status code>: x"},
      {302, "", false, "302 Found: "},
  };
  for (const auto& c : cases) {
    fake.config({{"support", {{"status", c.status}, {"body", c.body}, {"location", "http://127.0.0.1:1/elsewhere"}}}});
    auto r = block_on(support_messages(creds(fake.base_url())));
    EXPECT_EQ(r.ok(), c.ok) << c.status;
    // Value and error text are read only when the result is of the expected kind; a mismatch has
    // already been reported by the line above.
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->dump(), c.want);
    }
    if (!r.ok() && !c.ok) {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST_F(BackendRequestTest, BrokenUtf8InErrorBodiesIsOneReplacementPerBrokenSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string hex;
    std::string want;  // after "500 Internal Server Error: "
  };
  // The body travels to the fake server inside JSON, which cannot carry broken UTF-8, so its bytes
  // are written as two hex digits each.
  auto hex = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  };
  // In the second case none of the three bytes can belong to a valid sequence, so each gets its
  // own replacement. In the third, 298 x, one replacement and the y make 300, and the z is cut.
  std::vector<Case> cases{
      // A cut three-byte and a cut four-byte sequence: one U+FFFD each, not one per byte.
      {hex("a\xE2\x82"
           "b\xF0\x9F\x98"
           "c"),
       "a" + fffd + "b" + fffd + "c"},
      {hex("\xC0\xAF\xFF"), fffd + fffd + fffd},
      // The 300-character cut counts the replacement once.
      {hex(std::string(298, 'x') + "\xE2\x82"
                                   "yz"),
       std::string(298, 'x') + fffd + "y"},
  };
  for (const auto& c : cases) {
    fake.config({{"support", {{"status", 500}, {"bodyHex", c.hex}}}});
    auto r = block_on(support_messages(creds(fake.base_url())));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "500 Internal Server Error: " + c.want) << c.hex;
  }
}

// The limit of 2,000 counts characters after trimming: 2,000 times é is 4,000 bytes and passes,
// one more is refused, and so is a message of nothing but white space.
TEST_F(BackendRequestTest, SupportChatLimitsCountCharacters) {
  std::string e2000, e2001;
  for (int i = 0; i < 2000; ++i) e2000 += "é";
  e2001 = e2000 + "é";
  // Compares the exact text as well, so a failure for some other reason does not pass as a
  // refusal.
  auto refused = [&](const std::string& body) {
    auto r = block_on(send_support_message(creds(fake.base_url()), body, std::nullopt));
    return !r.ok() && r.error().text() == "Write a message (up to 2000 characters).";
  };
  EXPECT_TRUE(refused(" \n \n  "));
  EXPECT_TRUE(refused(e2001));
  EXPECT_TRUE(fake.state()["requests"].empty());
  // The surrounding blanks do not count towards the limit, and a contact made of blanks is left
  // out of the body instead of being sent empty.
  auto ok = block_on(send_support_message(creds(fake.base_url()), "  " + e2000 + "\n", std::string("   ")));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  std::string contact;
  for (int i = 0; i < 200; ++i) contact += "ü";
  std::string contact120;
  for (int i = 0; i < 120; ++i) contact120 += "ü";
  // An overlong contact is not refused like an overlong message but cut to its first 120
  // characters.
  ASSERT_TRUE(block_on(send_support_message(creds(fake.base_url()), "x", contact)).ok());
  auto reqs = fake.state()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(J::parse(reqs[0]["body"].get<std::string>()), J({{"body", e2000}}));
  EXPECT_EQ(J::parse(reqs[1]["body"].get<std::string>()), J({{"body", "x"}, {"contact", contact120}}));
}

// Status 429 gets a sentence of its own and the server's text is dropped; another status keeps the
// code and body behind the "Could not send" prefix.
TEST_F(BackendRequestTest, RateLimitAndOtherFailuresOfThePost) {
  fake.config({{"supportPost", {{"status", 429}, {"body", "slow down"}}}});
  auto r = block_on(send_support_message(creds(fake.base_url()), "x", std::nullopt));
  EXPECT_EQ(r.error().text(), "Too many messages today. Please wait for a reply.");
  fake.config({{"supportPost", {{"status", 500}, {"body", "boom"}}}});
  r = block_on(send_support_message(creds(fake.base_url()), "x", std::nullopt));
  EXPECT_EQ(r.error().text(), "Could not send: 500 Internal Server Error: boom");
}

// A missing account is sent as an explicit null, unlike the contact of a support message, which is
// left out.
TEST_F(BackendRequestTest, AccountLinkReport) {
  block_on(report_isp_link(creds(fake.base_url()), std::nullopt));
  block_on(report_isp_link(creds(fake.base_url()), std::string("+49 170 000")));
  auto reqs = fake.state()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["url"], "/api/client/isp-link");
  EXPECT_EQ(reqs[0]["body"], R"({"account":null})");
  EXPECT_EQ(reqs[1]["body"], R"({"account":"+49 170 000"})");
  EXPECT_TRUE(reqs[1]["sigError"].is_null());
}

TEST_F(BackendRequestTest, UnsafeInputsAreRefusedBeforeSending) {
  // A device token with a line break would inject a header.
  auto r = block_on(support_messages(creds(fake.base_url(), std::string("tok\r\nx-evil: 1"))));
  ASSERT_FALSE(r.ok());
  // The error names the header but must not repeat its value, because that value is the device
  // token.
  EXPECT_NE(r.error().text().find("x-device-token"), std::string::npos);
  EXPECT_EQ(r.error().text().find("evil"), std::string::npos);
  // No guessed scheme, and http/https only.
  auto host_port = fake.base_url().substr(std::string("http://").size());
  EXPECT_FALSE(block_on(support_messages(creds(host_port))).ok());
  EXPECT_FALSE(block_on(support_messages(creds("ftp://" + host_port))).ok());
  EXPECT_FALSE(block_on(support_messages(creds("file:///etc"))).ok());
  EXPECT_TRUE(fake.state()["requests"].empty());
  // A tab is allowed in a header value, other control characters are not. The length 3 in the last
  // check is needed because a string built from the literal alone would end at the zero byte.
  EXPECT_TRUE(valid_header_value("Europe/Berlin\t"));
  EXPECT_FALSE(valid_header_value("Europe/Berlin\x7f"));
  EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
}

// The limit of 700 ms lies well below the server's delay of 3,000 ms. Returning within 2,500 ms
// shows that the call did not wait for the reply, and leaves a slow machine some room.
TEST_F(BackendRequestTest, OverallTimeLimit) {
  LinkTimings t;
  t.request_timeout = std::chrono::milliseconds(700);
  fake.config({{"support", {{"status", 200}, {"body", "{}"}, {"delayMs", 3000}}}});
  auto start = std::chrono::steady_clock::now();
  auto r = block_on(support_messages(creds(fake.base_url()), t));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// Both authorities issue a certificate for localhost, so when the trusted file is switched to the
// foreign one, the chain is the one thing that no longer fits.
TEST(BackendRequestTls, VerifiesTheChainAndTheHostName) {
  test::TempDir dir;
  auto good = test::make_test_pki(dir.path(), "good", "localhost");
  auto foreign = test::make_test_pki(dir.path(), "foreign", "localhost");
  test::FakeBackendOptions o;
  o.tls = good.server;
  FakeBackend fake(o);
  fake.config({{"tokens", {"tok-test"}}});
  test::ScopedEnv env;
  env.set("SSL_CERT_FILE", good.ca_cert.string());
  auto ok = block_on(support_messages(creds(fake.base_url("localhost"))));
  EXPECT_TRUE(ok.ok()) << ok.error().text();
  // The certificate names localhost, not the address.
  auto wrong_host = block_on(support_messages(creds(fake.base_url("127.0.0.1"))));
  EXPECT_FALSE(wrong_host.ok());
  // The variable changes between two calls in the same process, so the trusted file has to be
  // looked up again for the next request and not kept from the first.
  env.set("SSL_CERT_FILE", foreign.ca_cert.string());
  auto wrong_ca = block_on(support_messages(creds(fake.base_url("localhost"))));
  EXPECT_FALSE(wrong_ca.ok());
  // Both failed connections broke off before a request was sent, so the server has recorded just
  // the first call.
  EXPECT_EQ(fake.state()["requests"].size(), 1u);
}

// The timezone file comes first and is trimmed. If it is blank or missing, the name is the part of
// the localtime link's target after zoneinfo/.
TEST(TimeZone, FromTheFileOrTheLink) {
  test::TempDir d;
  namespace fs = std::filesystem;
  auto etc = [&](const std::string& name) {
    auto p = d.path() / name;
    fs::create_directories(p);
    return p;
  };
  auto a = etc("a");
  test::write_file(a / "timezone", "Europe/Berlin\n");
  EXPECT_EQ(local_time_zone(a), "Europe/Berlin");
  auto b = etc("b");
  test::write_file(b / "timezone", "  \n");
  // The target does not exist below the temporary folder, so the name has to come from the text of
  // the link and not from opening it.
  fs::create_symlink("../usr/share/zoneinfo/America/New_York", b / "localtime");
  EXPECT_EQ(local_time_zone(b), "America/New_York");
  auto c = etc("c");
  test::write_file(c / "timezone", "");
  // A regular file in place of the link holds zone data but no name, so there is no answer.
  test::write_file(c / "localtime", "TZif");
  EXPECT_EQ(local_time_zone(c), std::nullopt);
  auto e = etc("e");
  // Nothing follows zoneinfo/ here. An empty name must count as no zone, or an empty zone header
  // would be sent.
  fs::create_symlink("/usr/share/zoneinfo/", e / "localtime");
  EXPECT_EQ(local_time_zone(e), std::nullopt);
  EXPECT_EQ(local_time_zone(etc("empty")), std::nullopt);
}

TEST(HttpHelpers, StatusTextsAndTruncation) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  // The four kept characters take 1, 2, 3 and 4 bytes, ten in all, so a cut by bytes would give a
  // different result.
  EXPECT_EQ(truncate_chars("aé€😀b", 4), "aé€😀");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
}
