// Translation against a loopback HTTPS stand-in that records each request line as it arrived.
#include <gtest/gtest.h>

#include <future>

#include "agent/commands/dispatcher.hpp"
#include "peers/tool_services.hpp"
#include "support/block_on.hpp"
#include "support/command_deps.hpp"
#include "translation/translate.hpp"

namespace kiv::translation {
namespace {

using test::block_on;

class TranslationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    pki_ = new test::TestPki(test::make_test_pki(dir_->path(), "translate", "127.0.0.1"));
    services_ = new test::ToolServices(pki_->server);
  }
  static void TearDownTestSuite() {
    delete services_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    env_.set("SSL_CERT_FILE", pki_->ca_cert.string());
    services_->reset();
  }
  Result<std::string> run(std::string text, std::string from, std::string to,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return block_on(translate_text(services_->base_url(), std::move(text), std::move(from), std::move(to), limit));
  }
  // Folds success and failure into one string, so that a table can hold either; the "ok: " prefix
  // adds 4 bytes to the text.
  static std::string outcome(const Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error().text(); }
  // http_status is the status of the HTTP reply, separate from the responseStatus inside the body;
  // the tests set the two apart to see which one counts.
  void answer(int http_status, const std::string& body, bool stall = false) {
    services_->config({{"translate", {{"status", http_status}, {"body", body}, {"stall", stall}}}});
  }

  static test::TempDir* dir_;
  static test::TestPki* pki_;
  static test::ToolServices* services_;
  test::ScopedEnv env_;
};
test::TempDir* TranslationTest::dir_ = nullptr;
test::TestPki* TranslationTest::pki_ = nullptr;
test::ToolServices* TranslationTest::services_ = nullptr;

TEST(FormEncoding, WritesTheWhatwgForm) {
  // Form encoding works on UTF-8 bytes: a space becomes +, the characters * - . _ stay, and the
  // rest of the punctuation is escaped, so é (C3 A9) gives %C3%A9. The tilde is escaped as well,
  // unlike in ordinary URL encoding.
  EXPECT_EQ(form_encode("a b~*|\xC3\xA9-._"), "a+b%7E*%7C%C3%A9-._");
  EXPECT_EQ(form_encode("en|de"), "en%7Cde");
  EXPECT_EQ(form_encode("+&=%/?#\n"), "%2B%26%3D%25%2F%3F%23%0A");
  EXPECT_EQ(form_encode(""), "");
}

TEST_F(TranslationTest, TheExactRequestLine) {
  answer(200, R"({"responseData":{"translatedText":"übersetzt"},"responseStatus":200})");
  EXPECT_EQ(outcome(run("a b~*|\xC3\xA9-._", "en", "de")), "ok: übersetzt");
  auto lines = services_->state()["requestLines"];
  ASSERT_EQ(lines.size(), 1u);
  // Compared as it arrived, so a change in the order of the parameters, or an unescaped | between
  // the languages, shows up here.
  EXPECT_EQ(lines[0], "GET /get?q=a+b%7E*%7C%C3%A9-._&langpair=en%7Cde");
}

TEST_F(TranslationTest, ArgumentRules) {
  answer(200, R"({"responseData":{"translatedText":"ok"},"responseStatus":200})");
  std::string e500, e501;
  // The 500 emoji make 2000 bytes or 1000 UTF-16 units, so a limit of 500 counted in either of
  // those would already refuse e500; one more character has to be refused.
  for (int i = 0; i < 500; ++i) e500 += "\xF0\x9F\x98\x80";  // four bytes each
  e501 = e500 + "a";
  struct Case {
    std::string text, from, to;
    bool sent;
    std::string query;  // of the request line when sent
  };
  // Text is sent untrimmed (" word \n" becomes +word+%0A), but text of white space alone is
  // refused, Unicode spaces included. For the languages, eight letters pass and nine do not, a
  // hyphen is accepted, and an underscore, a non-ASCII letter or a | is refused; de|fr would
  // otherwise put a third part into langpair.
  std::vector<Case> cases = {
      {"hi", "pt-BR", "en", true, "q=hi&langpair=pt-BR%7Cen"},
      {" word \n", "en", "de", true, "q=+word+%0A&langpair=en%7Cde"},
      {e500, "en", "de", true, ""},
      {"hi", "en_US", "de", false, ""},
      {"hi", "", "de", false, ""},
      {"hi", "en", "", false, ""},
      {"hi", "abcdefghi", "de", false, ""},
      {"hi", "abcdefgh", "de", true, "q=hi&langpair=abcdefgh%7Cde"},
      {"hi", "d\xC3\xA9", "en", false, ""},
      {"hi", "en", "de|fr", false, ""},
      {e501, "en", "de", false, ""},
      {"", "en", "de", false, ""},
      {"  \n\t\r ", "en", "de", false, ""},
      {"\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", "en", "de", false, ""},  // ideographic space, no-break space, line sep.
  };
  for (const auto& c : cases) {
    // Clears the lines recorded for the case before, so that the counts below concern this case
    // alone.
    services_->reset();
    auto r = run(c.text, c.from, c.to);
    auto lines = services_->state()["requestLines"];
    SCOPED_TRACE(c.from + " " + c.to + " " + std::to_string(c.text.size()));
    if (c.sent) {
      EXPECT_EQ(outcome(r), "ok: ok");
      ASSERT_EQ(lines.size(), 1u);
      // The e500 case leaves the query empty: its q would be %F0%9F%98%80 500 times over, 6000
      // characters, so only the number of requests is checked.
      if (!c.query.empty()) {
        EXPECT_EQ(lines[0], "GET /get?" + c.query);
      }
    } else {
      EXPECT_EQ(outcome(r), "error: invalid request");
      // A refused argument must not reach the network at all, so the error text alone is not
      // enough.
      EXPECT_EQ(lines.size(), 0u);
    }
  }
}

TEST_F(TranslationTest, AnswerTable) {
  struct Case {
    int http;
    std::string body;
    std::string want;  // a prefix for "translation failed ("
  };
  // The responseStatus in the body decides, not the HTTP status: HTTP 500 with 200 in the body is
  // a success. Only the integer 200 and the string "200" count; 200.0 and 2e2 do not, although
  // equal in value, and the translated text then becomes the error message. A missing or mistyped
  // field, a repeated key or a body that is not a JSON object is a failed translation, while
  // unknown keys are ignored.
  std::vector<Case> cases = {
      {200, R"({"responseData":{"translatedText":"Hallo"},"responseStatus":200})", "ok: Hallo"},
      {200, R"({"responseStatus":"200","responseData":{"translatedText":"Hallo"}})", "ok: Hallo"},
      {200, R"({"responseData":{"translatedText":"Hallo"},"responseStatus":200.0})",
       "error: translation service: Hallo"},
      {200, R"({"responseData":{"translatedText":"Hallo"},"responseStatus":2e2})", "error: translation service: Hallo"},
      {200, R"({"responseData":{"translatedText":"QUOTA"},"responseStatus":403})", "error: translation service: QUOTA"},
      {200, R"({"responseData":{"translatedText":"QUOTA"},"responseStatus":"403"})",
       "error: translation service: QUOTA"},
      {500, R"({"responseData":{"translatedText":"Hallo"},"responseStatus":200})", "ok: Hallo"},
      {200, R"({"responseData":null,"responseStatus":200})", "error: translation failed ("},
      {200, R"({"responseData":{"translatedText":"Hallo"}})", "error: translation failed ("},
      {200, R"({"responseData":{},"responseStatus":200})", "error: translation failed ("},
      {200, R"({"responseData":{"translatedText":5},"responseStatus":200})", "error: translation failed ("},
      {200, R"({"responseData":{"translatedText":"a"},"responseStatus":200,"responseStatus":200})",
       "error: translation failed ("},
      {200, R"({"responseData":{"translatedText":"a","translatedText":"b"},"responseStatus":200})",
       "error: translation failed ("},
      {200, "<html>busy</html>", "error: translation failed ("},
      {200, "", "error: translation failed ("},
      {200, R"([1,2])", "error: translation failed ("},
      {200,
       R"({"matches":[{"id":1}],"responseDetails":"","quotaFinished":false,)"
       R"("responseData":{"match":1,"translatedText":"Hallo"},"responseStatus":200,"x":null})",
       "ok: Hallo"},
  };
  for (const auto& c : cases) {
    answer(c.http, c.body);
    auto got = outcome(run("hello", "en", "de"));
    // For these cases the reason inside the parentheses is left open; only the words before it and
    // the closing parenthesis are fixed.
    if (c.want.ends_with("("))
      EXPECT_TRUE(got.starts_with(c.want) && got.ends_with(")")) << c.body << " -> " << got;
    else
      EXPECT_EQ(got, c.want) << c.body;
  }
}

// An answer without end is cut off at 1 MiB rather than held in memory whole.
TEST_F(TranslationTest, OversizedAnswerIsRefused) {
  // The JSON around the text adds 59 bytes, so this body is 1048635 bytes long, just over the
  // limit of 1048576. The second body, with 100 fewer x, has 1048535 and passes.
  std::string big =
      R"({"responseData":{"translatedText":")" + std::string(kMaxAnswerBytes, 'x') + R"("},"responseStatus":200})";
  answer(200, big);
  auto got = outcome(run("hello", "en", "de"));
  EXPECT_EQ(got, "error: translation failed (the body is larger than 1048576 bytes)");
  // Just under the limit is read.
  std::string fits = R"({"responseData":{"translatedText":")" + std::string(kMaxAnswerBytes - 100, 'x') +
                     R"("},"responseStatus":200})";
  answer(200, fits);
  // "ok: " and the whole text: 4 + 1048576 - 100 = 1048480 bytes, so nothing was cut off.
  EXPECT_EQ(outcome(run("hello", "en", "de")).size(), 4 + kMaxAnswerBytes - 100);
}

TEST_F(TranslationTest, RefusedConnection) {
  // A port with no listener, so the connection itself fails; this must read differently from a
  // service that answers badly.
  auto port = test::free_tcp_port();
  auto r = block_on(translate_text("https://127.0.0.1:" + std::to_string(port), "hello", "en", "de"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("cannot reach the translation service (")) << r.error().text();
}

TEST_F(TranslationTest, UntrustedCertificateIsUnreachable) {
  // Without the variable the test's own CA is unknown to the client and the TLS handshake fails,
  // which is reported like a refused connection and not as a failed translation.
  env_.unset("SSL_CERT_FILE");
  auto r = run("hello", "en", "de");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("cannot reach the translation service (")) << r.error().text();
}

// The real 30-second limit, once: the head arrives, the body never ends.
TEST_F(TranslationTest, StalledBodyHitsTheThirtySecondLimit) {
  answer(200, R"({"responseData":{"translatedText":"Hallo"},"responseStatus":200})", true);
  auto start = std::chrono::steady_clock::now();
  auto r = run("hello", "en", "de");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The head has arrived, so the service counts as reached and the error is that of a failed
  // translation.
  EXPECT_TRUE(r.error().text().starts_with("translation failed (")) << r.error().text();
  // One second of slack for timers; the check shows that the call waited for the limit and did not
  // fail early.
  EXPECT_GE(took, std::chrono::seconds(29));
}

// The command is sent through the dispatcher and its answer comes by the reply callback, hence the
// promise. The service is not set up here, so the exact error text tells a refusal of the blank
// text from a request that was tried and failed.
TEST(TranslationCommand, RefusesBadArgumentsBeforeAnyRequest) {
  std::promise<shell::Response> p;
  auto f = p.get_future();
  shell::Invocation inv("translate_text", json::Json{{"text", "   "}, {"from", "en"}, {"to", "de"}},
                        shell::Reply("translate_text", [&p](shell::Response r) { p.set_value(std::move(r)); }));
  const agent::CommandTable table(kiv::test::command_deps());
  // True says only that the command was taken; its outcome comes through the future.
  ASSERT_TRUE(table.dispatch(inv));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = f.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid request");
}

}  // namespace
}  // namespace kiv::translation
