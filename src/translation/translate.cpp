/*
 * Gets the translation of a short text from a web service with one GET request. translate_text
 * checks the codes and the text before anything is sent, builds the URL, awaits the exchange and
 * hands the body to read_answer. The error texts tell refused input, an unreachable service, an
 * unusable answer and the service's own message apart. Nothing is kept between calls.
 */
#include "translation/translate.hpp"

#include <cstdint>

#include "backend/http_client.hpp"
#include "common/strict_json.hpp"
#include "kiv/build_config.hpp"

namespace kiv::translation {

namespace {

// Decodes the next scalar value of valid UTF-8; the byte itself for a broken sequence.
std::uint32_t next_cp(std::string_view s, std::size_t& i) {
  // Needs i < s.size(), and moves i on by at least one byte, so a caller's loop ends on broken
  // input too.
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 is 110xxxxx, so two bytes. A stray
  // continuation byte stands alone.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken byte by byte, which keeps the loop below
  // inside the view.
  if (i + len > s.size()) len = 1;
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Works on bytes, so a two-byte character such as U+00E9 becomes two escapes, %C3%A9. A literal
// plus becomes %2B and stays distinct from an encoded space.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Checks the form only, not whether such a language exists. Since "|" is refused, the pair joined
// in request_url has exactly one separator.
bool valid_language_code(std::string_view code) {
  if (code.empty() || code.size() > kMaxCodeBytes) return false;
  for (unsigned char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The limit counts code points, not bytes, so accented text may be as long as plain ASCII. Empty
// text is refused as well, because only_space is then still true.
bool valid_text(std::string_view s) {
  std::size_t chars = 0;
  bool only_space = true;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = next_cp(s, i);
    ++chars;
    if (!is_white_space(cp)) only_space = false;
  }
  return chars <= kMaxTextChars && !only_space;
}

// The separator is encoded along with the codes: en and de become en%7Cde.
std::string request_url(std::string_view origin, std::string_view text, std::string_view from, std::string_view to) {
  std::string pair = std::string(from) + "|" + std::string(to);
  return std::string(origin) + "/get?q=" + form_encode(text) + "&langpair=" + form_encode(pair);
}

Result<std::string> read_answer(std::string_view body) {
  auto failed = [](std::string why) { return make_error("translation failed ({})", why); };
  // A repeated key anywhere makes the answer ambiguous: refused.
  auto doc = json::parse(body, json::Duplicates::reject);
  if (!doc) return failed(doc.error().text());
  if (!doc->is_object()) return failed(json::invalid_type(*doc, "struct Resp").text());
  auto data = doc->find("responseData");
  if (data == doc->end()) return failed(json::missing_field("responseData").text());
  auto status = doc->find("responseStatus");
  if (status == doc->end()) return failed(json::missing_field("responseStatus").text());
  if (!data->is_object()) return failed(json::invalid_type(*data, "struct Data").text());
  auto text = data->find("translatedText");
  if (text == data->end()) return failed(json::missing_field("translatedText").text());
  if (!text->is_string()) return failed(json::invalid_type(*text, "a string").text());
  // The status may be the integer 200 or the string "200"; a floating-point 200.0 is not accepted.
  const json::Json& st = *status;
  bool ok = ((st.is_number_integer() || st.is_number_unsigned()) && st.get<std::int64_t>() == 200) ||
            (st.is_string() && st.get_ref<const std::string&>() == "200");
  if (ok) return text->get<std::string>();
  // With any other status translatedText is passed on as the service's message, which is why it
  // has to be a string in both cases.
  return make_error("translation service: {}", text->get_ref<const std::string&>());
}

runtime::Task<Result<std::string>> translate_text(std::string origin, std::string text, std::string from,
                                                  std::string to, std::chrono::milliseconds limit) {
  if (!valid_language_code(from) || !valid_language_code(to) || !valid_text(text)) co_return Error("invalid request");
  backend::HttpRequest rq;
  rq.method = "GET";
  rq.url = request_url(origin, text, from, to);
  rq.timeout = limit;
  // An answer for 500 characters is a few kilobytes; a service that sends without end is cut off.
  rq.max_body = kMaxAnswerBytes;
  auto exchange = backend::http_exchange(std::move(rq));
  auto r = co_await std::move(exchange);
  // No response at all is reported here; a response whose body could not be read gets its own
  // error below.
  if (!r) co_return make_error("cannot reach the translation service ({})", r.error().text());
  // The status code is not looked at: the body alone decides.
  if (!r->body_read) co_return make_error("translation failed ({})", r->body_error);
  co_return read_answer(r->body);
}

std::string default_origin() { return build::kTranslateUrl; }

}  // namespace kiv::translation
