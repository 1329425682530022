#pragma once
// The C++ side of tool-services.mjs: the speed-test and translation stand-ins on loopback ports of their own.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "peers/fake_backend.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

class ToolServices {
 public:
  explicit ToolServices(std::optional<TlsFiles> tls = std::nullopt);
  ~ToolServices();
  ToolServices(const ToolServices&) = delete;
  ToolServices& operator=(const ToolServices&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:P" (http without TLS).
  std::string base_url() const;
  nlohmann::json state() const;
  nlohmann::json reset() const;  // clears what arrived so far
  void config(const nlohmann::json& changes) const;

 private:
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr) const;
  std::optional<TlsFiles> tls_;
  int port_ = 0;
  int control_port_ = 0;
  std::unique_ptr<Child> child_;
  TempDir dir_;
};

}  // namespace kiv::test
