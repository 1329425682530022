#pragma once
// The shell's updater plug-in: the commands "plugin:updater|check", "|download", "|install" and
// "|download_and_install" over the updater's own work. The shell checks each call against the window
// permissions before it reaches the plug-in.
#include <filesystem>

#include "common/strict_json.hpp"
#include "shell/app.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace kiv::updater {

struct PluginOptions {
  UpdaterOptions updater{};
  InstallOptions install{};
  // The running program as it was started: an update moves the old tree away, so it is read once, at start.
  std::filesystem::path program;
};

// The updater settings from the context's plug-in settings ("updater": {"endpoints": [...], "pubkey": ...}).
UpdaterSettings settings_from_plugins(const json::OJson& plugins);

// The running program's path, read from /proc/self/exe.
std::filesystem::path running_program();

shell::Plugin updater_plugin(PluginOptions options);

}  // namespace kiv::updater
