#pragma once
// One HTTP(S) exchange per call on libcurl, run on the blocking pool: a fresh handle each time (no connection
// reuse), an overall time limit, http and https only, URLs parsed strictly (no guessed scheme), redirects not
// followed, header values with control characters refused before anything is sent. TLS verifies the peer and
// its host name against the system roots, or the file named by SSL_CERT_FILE when that is set.
#include <chrono>
#include <cstdint>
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

// Performs the exchange on the calling thread. A body larger than `max_body_bytes` (0: no limit) ends it as an
// unreadable body.
Result<HttpResponse> perform_http(const HttpRequest& request, std::size_t max_body_bytes = 0);
// Performs it on the blocking pool.
runtime::Task<Result<HttpResponse>> http_exchange(HttpRequest request, std::size_t max_body_bytes = 0);

// Invalid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first n Unicode characters of valid UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace kiv::backend
