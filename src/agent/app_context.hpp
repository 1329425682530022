#pragma once
// The application context: the shell's settings, the main window, the permission set of the shell's own
// commands, the package facts, the window icon and the embedded UI.
#include "shell/context.hpp"

namespace kiv::agent {

inline constexpr const char* kProductName = "Kiv Connect";
inline constexpr const char* kAppIdentifier = "com.tadellabs.kivconn";

// The shell commands that the pages of the main and the session windows may call.
std::vector<std::string> granted_shell_commands();

// Builds the context from constants and the embedded asset table; reads nothing from outside the program.
shell::AppContext build_app_context();

}  // namespace kiv::agent
