/*
 * Runs HTTP requests on libcurl, with a new easy handle for each hop. http_exchange moves the
 * request to the blocking pool, where perform_http loops over perform_once and follows redirects
 * itself, so that each target passes the same checks. perform_once validates the request,
 * configures the handle through detail::setup_easy, runs it and converts the outcome; the
 * callbacks report to it through an Exchange on its stack. A failure before the response head is
 * complete is an error; a later one, unless the caller cancelled, gives a response with body_read
 * false.
 */
#include "backend/http_client.hpp"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>

#include "backend/curl_setup.hpp"
#include "common/env.hpp"
#include "common/panic.hpp"
#include "common/url.hpp"

namespace kiv::backend {

namespace {

void global_init() {
  // curl_global_init has to finish before other libcurl use; call_once makes concurrent first
  // callers wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks and perform_once share during one transfer. too_large and aborted record why
// on_body stopped it, since libcurl reports a write error in both cases.
struct Exchange {
  const HttpRequest* rq = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool headers_done = false;
  bool too_large = false;
  bool aborted = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  return panic::c_callback<size_t>(0, [&]() -> size_t {
    auto* x = static_cast<Exchange*>(user);
    // The stored body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10
    // and 8 bytes held, a chunk of 2 is kept and one of 3 is refused whole. Returning 0 for a
    // non-empty chunk makes libcurl end the transfer.
    if (x->rq->max_body && size * n > x->rq->max_body - x->body.size()) {
      x->too_large = true;
      return 0;
    }
    x->body.append(data, size * n);
    if (x->rq->on_progress) {
      long status = 0;
      curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
      // A redirect's own body is no progress of the transfer asked for.
      if (status >= 200 && status < 300) {
        curl_off_t total = -1;
        curl_easy_getinfo(x->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        if (!x->rq->on_progress(x->body.size(), total > 0 ? static_cast<std::uint64_t>(total) : 0)) {
          x->aborted = true;
          return 0;
        }
      }
    }
    return size * n;
  });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl hands over one header line at a time. A 100 head sets headers_done at its blank line and
// the next status line clears it, so the flag speaks of the latest head.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  return panic::c_callback<size_t>(0, [&]() -> size_t {
    auto* x = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    // The blank line after a final (non-1xx) status ends the head.
    if (line == "\r\n" || line == "\n")
      x->headers_done = true;
    else if (line.starts_with("HTTP/"))
      x->headers_done = false;
    return size * n;
  });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace detail {

void curl_global_once() { global_init(); }

// The easy handle keeps a pointer to `url`, so the caller must keep `url` alive until the transfer
// has ended. perform_once later narrows the protocols and may replace the CA file, so this call
// has to come before those options.
Result<void> setup_easy(CURL* c, CURLU* url, const std::string& text) {
  global_init();
  // With flags of 0 a text without a scheme, such as host/path, is refused rather than completed.
  if (auto rc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return make_error("failed to build the request: invalid URL: {}", curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return Error("failed to build the request: invalid URL: no scheme");
  std::string sch = scheme;
  curl_free(scheme);
  if (sch != "http" && sch != "https") return make_error("failed to build the request: unsupported URL scheme {}", sch);
  curl_easy_setopt(c, CURLOPT_CURLU, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Debian's libcurl does not read SSL_CERT_FILE itself; the WebSocket side (OpenSSL) does, so both agree.
  if (auto ca = env::get("SSL_CERT_FILE"); ca && !ca->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  return {};
}

}  // namespace detail

const char* reason_phrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

std::string status_text(long code) {
  const char* r = reason_phrase(code);
  // The number comes first, which send_support_message relies on to recognise a 429.
  return std::to_string(code) + " " + (r ? r : "<unknown status code>");
}

bool valid_header_value(std::string_view v) {
  // Unsigned, so that bytes from 0x80 up pass and UTF-8 is allowed; negative signed values would
  // fall under 0x20. Refusing CR and LF keeps a value from starting a new header line.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    // Takes a character's first byte, then its continuation bytes (10xxxxxx), so that no character
    // is split: for "añb" and n = 2 the cut falls after 3 bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

namespace {

// One exchange with `target`; a redirect's absolute target goes to `location` when the request follows them.
Result<HttpResponse> perform_once(const HttpRequest& rq, const std::string& target,
                                  std::optional<std::string>& location) {
  if (!valid_method(rq.method)) return Error("invalid HTTP method");
  for (const auto& [name, value] : rq.headers) {
    // The value is not repeated here: it may be a credential.
    if (!valid_header_value(value)) return make_error("failed to build the request: invalid value for header {}", name);
  }
  // Declared before the easy handle and so destroyed after it, as that handle points to it.
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!url || !h) return Error("failed to build the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange x;
  CURL* c = h.get();
  x.rq = &rq;
  x.handle = c;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (auto r = detail::setup_easy(c, url.get(), target); !r) return r.error();
  if (rq.https_only) {
    // setup_easy has just allowed both http and https, so this narrowing must come after it.
    if (!kiv::url::is_https(target)) return make_error("refused {}: only HTTPS addresses are allowed", target);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.timeout.count()));
  // Replaces a CA file that setup_easy took from SSL_CERT_FILE; clearing CAPATH keeps the default
  // certificate directory from being used as well.
  if (rq.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, rq.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);

  std::unique_ptr<curl_slist, CurlDeleter> list;
  auto add = [&](const std::string& line) {
    // On a non-empty list curl_slist_append returns the same head, so ownership is released first:
    // reset alone would free the list it has just been given. On failure the old list stays owned.
    curl_slist* n = curl_slist_append(list.get(), line.c_str());
    if (n) {
      list.release();
      list.reset(n);
    }
    return n != nullptr;
  };
  for (const auto& [name, value] : rq.headers) {
    // "name:" with nothing after it would remove the header in libcurl; "name;" sends it empty.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return Error("failed to build the request");
  }
  // No "Expect: 100-continue" round trip.
  add("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  if (rq.method == "GET" && !rq.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (rq.method == "HEAD" && !rq.body) {
    // Tells libcurl not to wait for a body, which a HEAD response lacks whatever its
    // Content-Length says.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (rq.body) {
      // The bytes are not copied, so rq must outlive the transfer. The explicit size lets a body
      // contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body->size()));
    }
    // POSTFIELDS already makes the request a POST; other methods, and a POST without a body, need
    // their name set.
    if (rq.method != "POST" || !rq.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse out;
  // Tested before rc: the stop shows up as a write error after a complete head and would otherwise
  // pass for a response with an unreadable body.
  if (x.aborted) return Error("the transfer was cancelled");
  if (rc != CURLE_OK) {
    if (status > 0 && x.headers_done) {
      // The head arrived, the body did not: the body counts as unreadable.
      out.status = status;
      out.body_read = false;
      out.body_error = x.too_large ? fmt::format("the body is larger than {} bytes", rq.max_body)
                       : errbuf[0] ? std::string(errbuf)
                                   : std::string(curl_easy_strerror(rc));
      return out;
    }
    if (x.too_large) return make_error("the response from {} is larger than {} bytes", target, rq.max_body);
    return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  out.status = status;
  out.body = std::move(x.body);
  if (rq.max_redirects > 0 && is_redirect(status)) {
    char* next = nullptr;
    // libcurl gives the target as an absolute URL. The string belongs to the handle, which ends
    // with this function, hence the copy. Without a target the 3xx response itself is returned.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) location = std::string(next);
  }
  return out;
}

}  // namespace

Result<HttpResponse> perform_http(const HttpRequest& rq) {
  global_init();
  std::string target = rq.url;
  // With max_redirects = 2, hops 0 and 1 may redirect and a redirect at hop 2 is an error, so at
  // most three exchanges run.
  for (int hop = 0;; ++hop) {
    std::optional<std::string> location;
    auto r = perform_once(rq, target, location);
    if (!r || !location) return r;
    if (hop >= rq.max_redirects) return make_error("too many redirects from {}", rq.url);
    if (rq.https_only && !kiv::url::is_https(*location))
      return make_error("refused a redirect to {}: only HTTPS addresses are allowed", *location);
    target = std::move(*location);
  }
}

runtime::Task<Result<HttpResponse>> http_exchange(HttpRequest request) {
  // run_blocking needs a default-constructible result. The job is a named local: g++ 12 mishandles
  // temporaries with captures inside a co_await expression.
  auto rq = std::make_shared<HttpRequest>(std::move(request));
  // std::function needs a copyable job, so the job holds the request by shared pointer.
  std::function<std::optional<Result<HttpResponse>>()> job = [rq]() -> std::optional<Result<HttpResponse>> {
    return perform_http(*rq);
  };
  auto r = co_await runtime::run_blocking(std::move(job));
  // Errors of perform_http travel inside the optional; an empty one means that the job gave no
  // result.
  if (!r) co_return Error("HTTP exchange failed");
  co_return std::move(*r);
}

}  // namespace kiv::backend
