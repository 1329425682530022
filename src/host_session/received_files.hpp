#pragma once
// Where verified received files go on disk.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace kiv::host_session {

// Downloads/KivConnect under USERPROFILE (when set, even empty), else under HOME, else ./KivConnectDownloads.
std::filesystem::path received_files_folder();

// Writes a verified file: a temporary file created exclusively in the folder, renamed to the name or, when that
// exists, to the first free "name (n).ext"; nothing is replaced and no link is followed. The full path, or the
// operating system's error text.
Result<std::filesystem::path> save_received_file(std::string_view name, std::string_view bytes);

}  // namespace kiv::host_session
