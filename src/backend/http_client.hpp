#pragma once
// One HTTP(S) exchange per call on libcurl, run on the blocking pool: a fresh handle each time (no connection
// reuse), an overall time limit, http and https only, URLs parsed strictly (no guessed scheme), redirects not
// followed unless a request asks for HTTPS-only redirects, header values with control characters refused
// before anything is sent. TLS verifies the peer and its host name against the system roots, or the file
// named by SSL_CERT_FILE when that is set, or the request's own CA file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace kiv::backend {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{15'000};
  // Stricter transfers (the updater): only https URLs, also for every redirect target.
  bool https_only = false;
  // Redirects followed (GET only, each target checked by the rules above); 0 refuses to follow any.
  int max_redirects = 0;
  // The only CA certificates trusted instead of the system's (tests hand their own CA here).
  std::optional<std::string> ca_file{};
  // A body larger than this is not read on (0: no limit): the response says so in body_read and body_error.
  std::uint64_t max_body = 0;
  // Called as the body arrives: bytes so far and the announced length (0 when unknown); false aborts.
  std::function<bool(std::uint64_t received, std::uint64_t total)> on_progress{};
};

struct HttpResponse {
  long status = 0;
  std::string body;        // the body bytes as received
  bool body_read = true;   // false when the body could not be read to its end
  std::string body_error;  // the client's description of that failure
};

// The status as "429 Too Many Requests", or "599 <unknown status code>" without a standard phrase.
std::string status_text(long code);
// The standard reason phrase, or nullptr.
const char* reason_phrase(long code);

// True for a header value without control characters other than tab.
bool valid_header_value(std::string_view v);
// True for an HTTP method token.
bool valid_method(std::string_view m);

// Performs the exchange on the calling thread.
Result<HttpResponse> perform_http(const HttpRequest& request);
// Performs it on the blocking pool.
runtime::Task<Result<HttpResponse>> http_exchange(HttpRequest request);

// The first n Unicode characters of valid UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace kiv::backend
