#pragma once
// The C++ side of tool-services.mjs: the speed-test and translation stand-ins on loopback ports of their own.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/fake_backend.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

// A network namespace joined to this one by a veth pair whose way into the namespace is shaped to a rate (tc's
// token bucket), as the upload direction of a slow link: a stand-in run there with `launcher()` is reached at
// `far_address()`. Needs root; `error()` tells why it could not be made.
class ThrottledLink {
 public:
  explicit ThrottledLink(const std::string& rate);  // tc's notation, e.g. "4mbit"
  ~ThrottledLink();
  ThrottledLink(const ThrottledLink&) = delete;
  ThrottledLink& operator=(const ThrottledLink&) = delete;
  const std::string& error() const { return error_; }
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", ns_}; }
  std::string far_address() const { return far_address_; }

 private:
  std::string ns_, near_, far_, near_address_, far_address_, error_;
};

class ToolServices {
 public:
  // On loopback, or on `host` with the script started through `launcher` (see ThrottledLink).
  explicit ToolServices(std::optional<TlsFiles> tls = std::nullopt, std::vector<std::string> launcher = {},
                        std::string host = "127.0.0.1");
  ~ToolServices();
  ToolServices(const ToolServices&) = delete;
  ToolServices& operator=(const ToolServices&) = delete;

  int port() const { return port_; }
  // "https://HOST:P" (http without TLS).
  std::string base_url() const;
  // "http://HOST:X": a proxy that tunnels every CONNECT to the stand-ins' port, whatever host it names.
  std::string proxy_url() const;
  nlohmann::json state() const;
  nlohmann::json reset() const;  // clears what arrived so far
  void config(const nlohmann::json& changes) const;

 private:
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr) const;
  std::optional<TlsFiles> tls_;
  std::string host_;
  int port_ = 0;
  int control_port_ = 0;
  int proxy_port_ = 0;
  std::unique_ptr<Child> child_;
  TempDir dir_;
};

}  // namespace kiv::test
