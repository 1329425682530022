#pragma once
// The folder of the program's web-process extensions. WebKit loads every module in it into each web process,
// so the folder, every file in it and every folder above it must be out of other users' reach.
#include <filesystem>

#include "common/result.hpp"

namespace kiv::shell {

// Ok when only root or this process's user can change what the folder holds: the folder and its files are
// owned by one of them and writable by no one else, no entry is a symbolic link, and each folder above is
// owned by one of them and writable by no one else unless it is sticky (as /tmp is).
Result<void> check_extension_folder(const std::filesystem::path& dir);

}  // namespace kiv::shell
