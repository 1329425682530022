#pragma once
// The shell's updater plug-in: the commands "plugin:updater|check", "|download", "|install" and
// "|download_and_install" over an UpdateSession. The shell checks each call against the window permissions
// before it reaches the plug-in.
#include <filesystem>

#include "common/strict_json.hpp"
#include "shell/app.hpp"
#include "updater/session.hpp"

namespace kiv::updater {

using PluginOptions = SessionOptions;

// The updater settings from the context's plug-in settings ("updater": {"endpoints": [...], "pubkey": ...}).
UpdaterSettings settings_from_plugins(const json::OJson& plugins);

// The running program's path, read from /proc/self/exe.
std::filesystem::path running_program();

shell::Plugin updater_plugin(PluginOptions options);

}  // namespace kiv::updater
