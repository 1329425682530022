#pragma once
// The libcurl set-up every HTTP client of the program shares: strict URLs, http and https only, no redirects,
// TLS that verifies the peer and its name (SSL_CERT_FILE as the CA file when set).
#include <curl/curl.h>

#include <string>

#include "common/result.hpp"

namespace kiv::backend::detail {

void curl_global_once();
// Parses `url` strictly into `u` and applies the shared set-up to `c`; the request is not started.
Result<void> setup_easy(CURL* c, CURLU* u, const std::string& url);

}  // namespace kiv::backend::detail
