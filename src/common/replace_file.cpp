/*
 * Writes the bytes to a temporary sibling and takes it through flush, close and rename; a failure
 * up to the rename goes through one lambda that unlinks it.
 */
#include "common/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os.hpp"

namespace kiv::os {

int replace_file(const std::filesystem::path& path, std::string_view data) {
  // The same folder, since rename cannot cross file systems.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (!out) return errno;
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(out.get(), 0600) != 0) return fail(errno);
  if (int err = write_all(out.get(), data)) return fail(err);
  if (::fsync(out.get()) != 0) return fail(errno);
  // Closed before the rename, so that a late write error still leaves the old file.
  if (::close(out.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return 0;
}

}  // namespace kiv::os
