#pragma once
// agent-config.json: the backend in use, the organisation, the machine's fingerprint and the registration.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv::agent {

struct PersistedAgentConfig {
  std::string backend_url;
  std::string organization_slug;
  std::string hardware_fingerprint;
  std::optional<std::string> kiv_id;
  std::optional<std::string> device_id;
  std::optional<std::string> device_token;

  bool operator==(const PersistedAgentConfig&) const = default;
};

// The backend's local development address.
inline constexpr std::string_view kLocalDevBackendUrl = "http://localhost:4100";

// The folder rule: APPDATA, else XDG_CONFIG_HOME, else HOME/.config, else "."; then KivZuvu/agent-config.json.
std::filesystem::path agent_config_path();

// The file's text: two-space indentation, all six keys in order, no line break after the closing brace.
Result<std::string> agent_config_text(const PersistedAgentConfig& config);
// Reads the file's text strictly; an error for anything the reader refuses.
Result<PersistedAgentConfig> parse_agent_config(std::string_view text);

// Writes the whole file (mode 0600), atomically: a crash mid-save leaves the old file in place.
Result<void> save_agent_config(const PersistedAgentConfig& config);

// Start-up load with the current URL and slug: the stored record, repaired, or a new one. Never fails.
PersistedAgentConfig load_agent_config(const std::string& current_url, const std::string& current_slug);

std::string normalize_backend_url(std::string_view text, std::string_view fallback);
// True when `host` is exactly "localhost", an address of 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

std::string read_hostname();
// "linux (x86_64)" on this platform.
std::string os_version_text();
std::string compute_hardware_fingerprint();
// The same with the system files named, for tests.
std::string read_hostname_from(const std::filesystem::path& hostname_file);
std::string compute_hardware_fingerprint_from(const std::filesystem::path& hostname_file,
                                              const std::filesystem::path& machine_id_file);

}  // namespace kiv::agent
