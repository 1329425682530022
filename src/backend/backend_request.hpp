#pragma once
// The one routine through which the agent calls the backend's REST API, and its users: the support chat and
// the account link report.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "backend/link_timings.hpp"
#include "common/strict_json.hpp"
#include "runtime/runtime.hpp"

namespace kiv::backend {

inline constexpr std::string_view kLogTarget = "kiv_zuvu_agent::backend";

struct BackendCredentials {
  std::string backend_url;
  std::optional<std::string> device_token;
};

// Copies the base URL and the device token under the runtime lock (the caller's state lives above this module).
using CredentialsSource = std::function<runtime::Task<BackendCredentials>()>;

// The local time zone: /etc/timezone trimmed, else what follows "zoneinfo/" in the /etc/localtime link's own
// target, else none. `etc` names the folder for tests.
std::optional<std::string> local_time_zone(const std::filesystem::path& etc = "/etc");

// One signed request: method, a path appended to the base URL unchanged, an optional JSON body. The reply's
// JSON (null for an empty or non-JSON 2xx body) or an error text. Bounded by the timings' request limit.
runtime::Task<Result<json::Json>> send_backend_request(CredentialsSource credentials, std::string method,
                                                       std::string path, std::optional<json::Json> body,
                                                       LinkTimings timings = {});

// The support chat.
runtime::Task<Result<json::Json>> support_messages(CredentialsSource credentials, LinkTimings timings = {});
runtime::Task<Result<json::Json>> send_support_message(CredentialsSource credentials, std::string body,
                                                       std::optional<std::string> contact, LinkTimings timings = {});
inline constexpr std::size_t kSupportMessageMaxChars = 2000;
inline constexpr std::size_t kSupportContactMaxChars = 120;

// Tells the backend which messaging account is linked (none: null). Only logs its outcome.
runtime::Task<void> report_isp_link(CredentialsSource credentials, std::optional<std::string> account,
                                    LinkTimings timings = {});

}  // namespace kiv::backend
