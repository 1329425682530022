#pragma once
// Test fixtures of the updater: a loopback HTTPS release host (feed-server.mjs) with a test CA made by
// openssl, and minisign key pairs and signatures made by Debian's minisign.
#include <filesystem>
#include <memory>
#include <string>

#include "peers/fake_backend.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

class ReleaseHost {
 public:
  // Serves the files of `root`.
  explicit ReleaseHost(const std::filesystem::path& root);
  ~ReleaseHost();
  std::string url(const std::string& path) const;  // "https://127.0.0.1:P/" + path
  int port() const { return port_; }
  const std::filesystem::path& ca() const { return pki_.ca_cert; }

 private:
  TempDir dir_;
  TestPki pki_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

struct MinisignKey {
  std::filesystem::path pub;
  std::filesystem::path secret;
  std::string setting;  // the Base64 of the public-key file, as the build setting holds it
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);
// Signs `file`; the .minisig text. Legacy: the "Ed" form over the whole file, else the prehashed "ED" form.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "");

}  // namespace kiv::test
