/*
 * Sends the agent's signed JSON calls to the backend, with the support chat and the account link
 * report built on top. send_backend_request is the shared path: it fetches the credentials anew,
 * serialises the body, signs method, path and body hash, awaits http_exchange and turns the reply
 * into JSON or an error text. The other coroutines shape a payload for it or interpret its result.
 * Parameters are taken by value so that they outlive each suspension.
 */
#include "backend/backend_request.hpp"

#include <fstream>
#include <sstream>

#include "app_log/app_log.hpp"
#include "app_sign/request_signature.hpp"
#include "app_sign/signing_path.hpp"
#include "backend/http_client.hpp"
#include "backend/link_timings.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace kiv::backend {

std::optional<std::string> local_time_zone(const std::filesystem::path& etc) {
  {
    std::ifstream f(etc / "timezone", std::ios::binary);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      if (!f.bad()) {
        std::string text = ss.str();
        if (text::is_valid_utf8(text)) {
          auto t = text::trim(text);
          // A file that is blank, unreadable or not valid UTF-8 falls through to the symlink
          // below.
          if (!t.empty()) return std::string(t);
        }
      }
    }
  }
  std::error_code ec;
  // The link is read, not resolved, since the zone name stands in its text. A localtime that is a
  // regular file sets ec and yields no zone.
  auto target = std::filesystem::read_symlink(etc / "localtime", ec);
  if (ec) return std::nullopt;
  std::string t = text::utf8_lossy(target.native());
  auto pos = t.find("zoneinfo/");
  if (pos == std::string::npos) return std::nullopt;
  // 9 is the length of "zoneinfo/": /usr/share/zoneinfo/Europe/Berlin gives Europe/Berlin.
  auto zone = text::trim(std::string_view(t).substr(pos + 9));
  if (zone.empty()) return std::nullopt;
  return std::string(zone);
}

runtime::Task<Result<json::Json>> send_backend_request(CredentialsSource credentials, std::string method,
                                                       std::string path, std::optional<json::Json> body,
                                                       LinkTimings timings) {
  auto creds = co_await credentials();
  if (!creds.device_token) co_return Error("not registered yet");
  HttpRequest rq;
  rq.method = method;
  rq.url = creds.backend_url + path;
  std::string bytes;
  // Serialised once, so the bytes hashed for the signature are the ones sent. Without a body the
  // hash is that of the empty text.
  if (body) bytes = json::dump(*body);
  // The path comes from the whole URL, so a base URL's own path is signed too: a base ending in
  // /base with path /api/x signs /base/api/x.
  auto sig = app_sign::build_request_signature(method, app_sign::signing_path_of(rq.url), sha256::hex(bytes));
  rq.timeout = timings.request_timeout;
  rq.headers.emplace_back("x-device-token", *creds.device_token);
  if (auto zone = local_time_zone()) rq.headers.emplace_back("x-kiv-timezone", *zone);
  for (auto& h : app_sign::signature_headers(sig)) rq.headers.push_back(std::move(h));
  if (body) {
    rq.headers.emplace_back("content-type", "application/json");
    rq.body = std::move(bytes);
  }
  auto r = co_await http_exchange(std::move(rq));
  if (!r) co_return r.error();
  // Made valid UTF-8 because truncate_chars relies on it. A body that could not be read counts as
  // empty text.
  std::string text = r->body_read ? kiv::text::utf8_lossy(r->body) : std::string();
  if (r->status >= 200 && r->status <= 299) {
    auto j = json::parse(text, json::Duplicates::keep_last);
    co_return j ? std::move(j.value()) : json::Json(nullptr);
  }
  co_return Error(fmt::format("{}: {}", status_text(r->status), truncate_chars(text, 300)));
}

runtime::Task<Result<json::Json>> support_messages(CredentialsSource credentials, LinkTimings timings) {
  co_return co_await send_backend_request(std::move(credentials), "GET", "/api/client/support", std::nullopt, timings);
}

runtime::Task<Result<json::Json>> send_support_message(CredentialsSource credentials, std::string body,
                                                       std::optional<std::string> contact, LinkTimings timings) {
  auto trimmed = text::trim(body);
  auto chars = text::code_points(trimmed);
  // Counted in code points, not bytes: 2000 two-byte letters pass although they take 4000 bytes.
  if (chars == 0 || chars > kSupportMessageMaxChars) co_return Error("Write a message (up to 2000 characters).");
  json::Json payload = json::Json::object();
  payload["body"] = std::string(trimmed);
  if (contact) {
    // A blank contact is left out, and an overlong one is cut instead of refused.
    auto c = text::trim(*contact);
    if (!c.empty()) payload["contact"] = truncate_chars(c, kSupportContactMaxChars);
  }
  auto r =
      co_await send_backend_request(std::move(credentials), "POST", "/api/client/support", std::move(payload), timings);
  if (r) co_return r;
  // Works because send_backend_request puts the status number first in its error text.
  if (r.error().text().starts_with("429")) co_return Error("Too many messages today. Please wait for a reply.");
  co_return make_error("Could not send: {}", r.error().text());
}

runtime::Task<void> report_isp_link(CredentialsSource credentials, std::optional<std::string> account,
                                    LinkTimings timings) {
  json::Json payload = json::Json::object();
  payload["account"] = account ? json::Json(*account) : json::Json(nullptr);
  auto r = co_await send_backend_request(std::move(credentials), "POST", "/api/client/isp-link", std::move(payload),
                                         timings);
  if (!r)
    log::warn(kLogTarget, "ISP link report failed: {}", r.error().text());
  else
    log::info(kLogTarget, "Reported ISP link: {}", account ? *account : std::string("signed out"));
}

}  // namespace kiv::backend
