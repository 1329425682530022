/*
 * Runs a Node HTTPS server as a child process for the updater tests and drives the minisign
 * command line to make keys and signatures. The constructor returns only once the server has
 * written its port file, so url() has a real port from then on. Failures of the server's start or
 * of minisign surface as exceptions carrying the tool's output.
 */
#include "updater/release_host.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace kiv::test {

ReleaseHost::ReleaseHost(const std::filesystem::path& root) : pki_(make_test_pki(dir_.path(), "release", "127.0.0.1")) {
  auto port_file = dir_ / "port";
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"node", (source_dir() / "tests/updater/feed-server.mjs").string(), "--cert",
                               pki_.server.cert.string(), "--key", pki_.server.key.string(), "--root", root.string(),
                               "--port-file", port_file.string()},
      std::map<std::string, std::optional<std::string>>{}, dir_ / "server.log");
  // A server that exits early ends the wait at once; the second check tells that case and a
  // timeout from success.
  if (!wait_until([&] { return std::filesystem::exists(port_file) || !child_->running(); }, std::chrono::seconds(30)) ||
      !std::filesystem::exists(port_file))
    throw std::runtime_error("release host did not start: " + read_file(dir_ / "server.log"));
  port_ = std::stoi(read_file(port_file));
}

ReleaseHost::~ReleaseHost() {
  if (child_) child_->stop();
}

std::string ReleaseHost::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

namespace {
std::string base64(const std::string& s) {
  // Four characters per started group of three bytes, plus the NUL EVP_EncodeBlock appends: 10
  // bytes need 4 * 4 + 1 = 17, and resize then keeps 16.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
void run_or_throw(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}
}  // namespace

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W leaves the secret key without a password, so neither this call nor later signing prompts
  // for one.
  run_or_throw({"minisign", "-G", "-f", "-W", "-p", k.pub.string(), "-s", k.secret.string()});
  k.setting = base64(read_file(k.pub));
  return k;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment) {
  // The signature stays on disk beside `file` as well as being returned.
  auto sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", key.secret.string(), "-m", file.string(), "-x", sig};
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
  run_or_throw(argv);
  return read_file(sig);
}

}  // namespace kiv::test
