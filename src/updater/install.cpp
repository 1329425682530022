/*
 * Finds the folder tree the running program belongs to and replaces it with one unpacked from an
 * archive held in memory. find_installation yields the Installation that install_archive takes;
 * both judge a tree by own_tree, so an update must have the same layout as the tree it replaces.
 * install_archive clears leftovers, has tar unpack into a new sibling folder, checks the result
 * and then swaps; up to the swap the old tree is not touched.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "app_log/app_log.hpp"
#include "common/os.hpp"
#include "common/spawn.hpp"

namespace kiv::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kiv_zuvu_agent::updater";

// True when `root` holds this program's tree and nothing else.
Result<void> own_tree(const fs::path& root, std::string_view exe) {
  std::error_code ec;
  const std::set<std::string> allowed{"bin", "lib", "share"};
  // When the folder cannot be opened the iterator starts at its end, so the loop is skipped and ec
  // tells of it afterwards.
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (!allowed.count(e.path().filename().string()))
      return make_error("{} holds more than Kiv Connect ({})", root.string(), e.path().filename().string());
  }
  if (ec) return make_error("cannot read {}: {}", root.string(), ec.message());
  // bin and lib may each hold one entry, named exe; share is not looked into. A prefix with bin/a
  // and bin/b is refused, because at least one of them is not exe.
  for (const char* sub : {"bin", "lib"}) {
    for (const auto& e : fs::directory_iterator(root / sub, ec))
      if (e.path().filename() != exe)
        return make_error("{} holds more than Kiv Connect ({})", (root / sub).string(), e.path().filename().string());
    if (ec) return make_error("cannot read {}: {}", (root / sub).string(), ec.message());
  }
  if (!fs::is_regular_file(root / "bin" / exe, ec)) return make_error("{} has no bin/{}", root.string(), exe);
  if (!fs::is_directory(root / "lib" / exe, ec)) return make_error("{} has no lib/{}", root.string(), exe);
  return {};
}

// Feeds `data` to a child's standard input through a socket (a send to a dead reader fails with EPIPE
// instead of raising SIGPIPE).
struct Unpack {
  pid_t pid = -1;
  os::Fd input;
  os::Fd errors;
};

Result<Unpack> start_tar(const fs::path& into) {
  int sv[2];
  // Close-on-exec matters for our end: if tar inherited it, tar would hold its own input open and
  // never see the end of it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return make_error("cannot start unpacking: {}", os::errno_text(errno));
  os::Fd ours(sv[0]), theirs(sv[1]);
  ::shutdown(ours.get(), SHUT_RD);
  // tar's messages go to a file in memory, which needs no reader while the archive is being fed; a
  // full pipe could stall tar.
  os::Fd err(::memfd_create("kiv-update-tar-errors", MFD_CLOEXEC));
  if (!err) return make_error("cannot start unpacking: {}", os::errno_text(errno));
  os::SpawnOptions options;
  options.stdin_fd = theirs.get();
  options.stderr_fd = err.get();
  options.search_path = true;
  auto pid = os::spawn({"tar", "-x", "-z", "-f", "-", "-C", into.string(), "--no-same-owner"}, options);
  if (!pid) return make_error("cannot start tar: {}", pid.error().text());
  return Unpack{*pid, std::move(ours), std::move(err)};
}

// The child writes through the same open file, so the offset stands at the end of its output and
// must go back to 0 before reading.
std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Result<void> unpack(const fs::path& into, std::string_view archive, const InstallOptions& o) {
  auto t = start_tar(into);
  if (!t) return t.error();
  // One deadline covers both the feeding and the wait for tar to exit.
  auto deadline = std::chrono::steady_clock::now() + o.unpack_timeout;
  bool timed_out = false;
  std::size_t fed = 0;
  while (fed < archive.size()) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      break;
    }
    pollfd p{t->input.get(), POLLOUT, 0};
    // Waits at most 100 ms at a time, so the deadline is looked at again even while tar takes
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    std::size_t chunk = std::min<std::size_t>(archive.size() - fed, 64 * 1024);
    ssize_t n = ::send(t->input.get(), archive.data() + fed, chunk, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // tar has gone: its status says why
    fed += static_cast<std::size_t>(n);
    if (o.on_unpack_progress) o.on_unpack_progress(t->pid, fed, archive.size());
  }
  // Closing our end is how tar learns that the archive is complete, so it has to come before the
  // wait below.
  t->input.reset();
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(t->pid, &status, WNOHANG);
    if (r == t->pid) break;
    if (r < 0 && errno != EINTR) return make_error("lost the unpacking process: {}", os::errno_text(errno));
    // A timeout while feeding also lands here. After the kill the blocking waitpid collects the
    // child, so no zombie stays behind.
    if (timed_out || std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      ::kill(t->pid, SIGKILL);
      ::waitpid(t->pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Tested before the status, since the kill above would otherwise be reported as an interruption
  // by signal 9.
  if (timed_out) return Error("unpacking the update took too long");
  if (WIFSIGNALED(status)) return make_error("unpacking the update was interrupted (signal {})", WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = read_all(t->errors.get());
    return make_error("the update could not be unpacked: {}", why.empty() ? "tar failed" : why);
  }
  if (fed != archive.size()) return Error("the update could not be unpacked: tar stopped reading");
  return {};
}

// The unpacked tree: the archive's one top folder, or the unpack folder itself.
fs::path unpacked_root(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
  // With only kiv-1.0.8/ inside, that folder is the tree; with bin, lib and share inside, dir is.
  // A lone bin is not taken for a top folder.
  if (entries.size() == 1 && fs::is_directory(entries[0], ec) && !fs::exists(dir / "bin", ec)) return entries[0];
  return dir;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) log::warn(kTarget, "could not remove {}: {}", p.string(), ec.message());
}

}  // namespace

Result<Installation> find_installation(const fs::path& program, std::string_view exe) {
  std::error_code ec;
  // Links are resolved first, so a program started through a symlink leads to its real tree:
  // /home/u/kiv/bin/kiv gives the root /home/u/kiv.
  fs::path prog = fs::weakly_canonical(program, ec);
  if (ec) prog = program;
  if (prog.parent_path().filename() != "bin")
    return make_error("Kiv Connect runs from {}, not from an installation it can update", prog.parent_path().string());
  Installation at{prog.parent_path().parent_path(), prog};
  // The parent must be writable because the staging folder is made there and root is renamed out
  // of it; root itself because moving a folder to another parent changes its ".." entry.
  if (::access(at.root.c_str(), W_OK) != 0 || ::access(at.root.parent_path().c_str(), W_OK) != 0 ||
      ::access((at.root / "bin").c_str(), W_OK) != 0)
    return make_error("Kiv Connect is installed in {}, a system location this user cannot change", at.root.string());
  if (auto own = own_tree(at.root, exe); !own) return own.error();
  return at;
}

Result<void> install_archive(const Installation& at, std::string_view archive, std::string_view exe,
                             const InstallOptions& o) {
  const fs::path parent = at.root.parent_path();
  // For the root /home/u/kiv this is ".kiv.kiv-update-"; it also matches the "-previous" folder of
  // the fallback below.
  const std::string stem = "." + at.root.filename().string() + ".kiv-update-";
  // Folders left by an update that was itself interrupted.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec))
    if (e.path().filename().string().starts_with(stem)) remove_quietly(e.path());

  // A folder beside the root is normally on the same file system, as a rename requires. mkdtemp
  // writes the random letters into tmpl itself.
  std::string tmpl = (parent / (stem + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return make_error("cannot make a folder beside {}: {}", at.root.string(), os::errno_text(errno));
  const fs::path staging(tmpl);
  auto fail = [&](Error e) {
    remove_quietly(staging);
    log::warn(kTarget, "update not installed: {}", e.text());
    return Result<void>(std::move(e));
  };
  if (auto r = unpack(staging, archive, o); !r) return fail(r.error());
  fs::path fresh = unpacked_root(staging);
  if (auto own = own_tree(fresh, exe); !own)
    return fail(own.error().context("the update is not a Kiv Connect installation"));
  // own_tree asks for a regular file but not for the right to run it.
  if (::access((fresh / "bin" / std::string(exe)).c_str(), X_OK) != 0)
    return fail(Error("the update's program is not executable"));

  // One atomic exchange: at every moment <root> is either the whole old tree or the whole new one.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, at.root.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    // EINVAL and ENOSYS are the answers where the exchange is not supported; other errors end the
    // update with the old tree in place.
    if (err != EINVAL && err != ENOSYS)
      return fail(make_error("cannot put the update in place: {}", os::errno_text(err)));
    // A file system without the exchange: two renames, the first undone when the second fails.
    fs::path old = staging.string() + "-previous";
    // The old tree is put outside staging, so that fail, which deletes staging, cannot delete the
    // old tree with it.
    if (::rename(at.root.c_str(), old.c_str()) != 0)
      return fail(make_error("cannot put the update in place: {}", os::errno_text(errno)));
    if (::rename(fresh.c_str(), at.root.c_str()) != 0) {
      int e2 = errno;
      ::rename(old.c_str(), at.root.c_str());
      return fail(make_error("cannot put the update in place: {}", os::errno_text(e2)));
    }
  }
  // The old tree now sits where the new one was; the running program keeps its open files.
  remove_quietly(staging);
  // Present only after the two renames; after an exchange there is nothing here, which remove_all
  // does not count as an error.
  remove_quietly(staging.string() + "-previous");
  log::info(kTarget, "update installed in {}", at.root.string());
  return {};
}

}  // namespace kiv::updater
