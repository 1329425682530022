/*
 * Decides whether a folder of loadable modules can be changed only by root or the process's
 * effective user. The check resolves the path once, examines the folder, then its direct entries,
 * then each ancestor up to the root, and returns at the first failure with a message naming the
 * path concerned.
 */
#include "shell/web_extensions.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::shell {

namespace {
bool trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }
// Mode 0775 & 022 leaves 020, so group write alone counts; 0755 leaves 0.
bool others_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
}  // namespace

Result<void> check_extension_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  // Resolving links first makes the later walk through parents cover the real location, not the
  // folders that merely hold a link to it.
  auto real = std::filesystem::canonical(dir, ec);
  if (ec) return Error(fmt::format("{}: {}", dir.string(), ec.message()));
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Error(fmt::format("{}: {}", real.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", real.string()));
  if (!trusted_owner(st) || others_write(st))
    return Error(fmt::format("{} may be changed by other users", real.string()));
  for (const auto& e : std::filesystem::directory_iterator(real, ec)) {
    struct stat fs {};
    // lstat describes the entry itself; stat would follow a link and the test below could never
    // match.
    if (::lstat(e.path().c_str(), &fs) != 0)
      return Error(fmt::format("{}: {}", e.path().string(), std::strerror(errno)));
    if (S_ISLNK(fs.st_mode)) return Error(fmt::format("{} is a symbolic link", e.path().string()));
    if (!trusted_owner(fs) || others_write(fs))
      return Error(fmt::format("{} may be changed by other users", e.path().string()));
  }
  // A folder that cannot be opened gives an empty loop with ec set, which must not pass as an
  // empty folder.
  if (ec) return Error(fmt::format("{}: {}", real.string(), ec.message()));
  for (auto p = real.parent_path();; p = p.parent_path()) {
    struct stat ps {};
    if (::stat(p.c_str(), &ps) != 0) return Error(fmt::format("{}: {}", p.string(), std::strerror(errno)));
    // In a sticky folder others may add entries but not rename or remove ours.
    if (!trusted_owner(ps) || (others_write(ps) && !(ps.st_mode & S_ISVTX)))
      return Error(fmt::format("{} may be changed by other users", p.string()));
    // The root is its own parent, so the loop ends here, after the root has been checked too.
    if (p == p.root_path()) break;
  }
  return ok();
}

}  // namespace kiv::shell
