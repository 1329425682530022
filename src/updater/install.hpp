#pragma once
// Installing a verified update for the per-user tarball layout (<root>/bin/<program> and the resource folder
// <root>/lib/<program>/): the archive is unpacked by tar into a new folder beside <root>, checked, and swapped
// in with one atomic exchange of the two folders, so that a failure at any point leaves the old installation
// in place and runnable.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv::updater {

struct Installation {
  std::filesystem::path root;     // the folder that holds bin/ and lib/
  std::filesystem::path program;  // <root>/bin/<executable>
};

// Where the program at `program` is installed, when that installation can be replaced in place: a folder of
// its own (nothing but bin/<executable>, lib/<executable>/ and share/) that this user may change. Otherwise the
// error says why (a system location such as the Debian package's /usr, a shared prefix, a build folder).
Result<Installation> find_installation(const std::filesystem::path& program, std::string_view executable);

struct InstallOptions {
  std::chrono::milliseconds unpack_timeout{120'000};
  // Called while the archive is fed to tar: the unpacking process, bytes fed and the archive's size.
  std::function<void(pid_t, std::uint64_t, std::uint64_t)> on_unpack_progress;
};

// Unpacks the gzip'd tar `archive` (a verified artefact) and swaps it in for `at.root`.
Result<void> install_archive(const Installation& at, std::string_view archive, std::string_view executable,
                             const InstallOptions& options = {});

}  // namespace kiv::updater
