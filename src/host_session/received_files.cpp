#include "host_session/received_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "app_log/app_log.hpp"
#include "common/env.hpp"
#include "common/os.hpp"
#include "host_session/channel_setup.hpp"
#include "host_session/file_name.hpp"

namespace kiv::host_session {

namespace {

// Moves the temporary file to `name` only when nothing of that name exists.
int place_without_replacing(int dir, const std::string& tmp, const std::string& name) {
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // File systems without the flag: a hard link never replaces either.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, tmp.c_str(), 0);
  return 0;
}

}  // namespace

std::filesystem::path received_files_folder() {
  if (auto p = env::get("USERPROFILE")) return std::filesystem::path(*p) / "Downloads" / "KivConnect";
  if (auto h = env::get("HOME")) return std::filesystem::path(*h) / "Downloads" / "KivConnect";
  return std::filesystem::path(".") / "KivConnectDownloads";
}

Result<std::filesystem::path> save_received_file(std::string_view name, std::string_view bytes) {
  auto folder = received_files_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ec.message());
  os::Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir) return Error(os::errno_text(errno));

  // The temporary file: a new file of our own, created exclusively (an existing entry or a link there fails).
  std::string tmp;
  os::Fd file;
  std::random_device rd;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    tmp = fmt::format(".kiv-transfer-{:08x}{:08x}.part", rd(), rd());
    file.reset(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return Error(os::errno_text(errno));
  }
  if (!file) return Error(os::errno_text(EEXIST));
  auto fail = [&](int e) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return Error(os::errno_text(e));
  };
  if (int e = os::write_all(file.get(), bytes); e != 0) return fail(e);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);

  auto [stem, ext] = split_extension(std::string(name));
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = n == 0 ? std::string(name) : fmt::format("{} ({}){}", stem, n, ext);
    int e = place_without_replacing(dir.get(), tmp, candidate);
    if (e == 0) {
      auto path = folder / candidate;
      log::info(kTarget, "Saved verified file transfer to {}", path.string());
      return path;
    }
    if (e != EEXIST) return fail(e);
  }
  return fail(EEXIST);
}

}  // namespace kiv::host_session
