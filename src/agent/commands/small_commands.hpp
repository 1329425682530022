#pragma once
// The agent's small commands: saving into Downloads, opening links and the log folder, the firewall status,
// the elevation request and the commands that do nothing on this platform.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "agent/commands/command_args.hpp"
#include "agent/commands/dispatcher.hpp"

namespace kiv::agent {

inline constexpr std::size_t kMaxSaveNameChars = 120;
inline constexpr std::size_t kMaxSaveBase64Bytes = 400'000'000;

// The user's XDG download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs), or an error "unknown path".
Result<std::filesystem::path> xdg_download_dir();

// Saves a document into the download folder under a name no file has yet; the saved path, or an error text.
// Never replaces or follows an existing file: the file is created exclusively, and a partial file is removed.
Result<std::string> save_file_to_downloads(std::string_view name, std::string_view base64);

// Opens an https link in the user's browser.
Result<void> open_external(std::string_view url);
// Creates and opens the log folder in the file manager.
Result<void> open_log_folder();
// Starts `program` with one argument, without a shell and without waiting; the child is reaped by the main
// loop. The operating system's error text when it cannot be started.
Result<void> start_detached(const std::string& program, const std::string& arg);

runtime::Task<CommandResult> firewall_status_ipc(shell::Invocation& inv);
runtime::Task<CommandResult> request_elevation_restart_ipc(shell::Invocation& inv);
CommandResult open_log_folder_ipc(shell::Invocation& inv);
CommandResult open_external_ipc(shell::Invocation& inv);
// The file's name and its bytes in Base64; the messaging bridge's save reads the same.
struct SaveToDownloadsArgs {
  std::string name, base64;
  static constexpr auto fields() {
    return std::tuple{arg("name", &SaveToDownloadsArgs::name), arg("base64", &SaveToDownloadsArgs::base64)};
  }
};
CommandResult save_to_downloads_ipc(shell::Invocation& inv);
CommandResult fix_firewall_ipc(shell::Invocation& inv);
CommandResult dev_e2e_config_ipc(shell::Invocation& inv);
CommandResult dev_log_ipc(shell::Invocation& inv);

}  // namespace kiv::agent
