#pragma once
// The C++ side of the Node fake backend (fake-backend.mjs): starts it on loopback ports of its own, reads what
// it received and steers its replies through its control port. Also makes the test PKI for TLS tests.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace kiv::test {

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct FakeBackendOptions {
  bool raw = false;                // a plain WebSocket server with scripted frames instead of Socket.IO
  std::optional<TlsFiles> tls;     // HTTPS/WSS with this certificate
  std::string prefix;              // path prefix of the API and of /socket.io/
  int port = 0;                    // 0: a free port
  std::string host = "127.0.0.1";  // the service's address (the control port stays on loopback)
};

class FakeBackend {
 public:
  explicit FakeBackend(FakeBackendOptions options = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:P" + prefix (https with TLS; `host` replaces the address).
  std::string base_url(const std::string& host = "127.0.0.1") const;

  nlohmann::json state() const;
  void config(const nlohmann::json& changes) const;
  void emit(const std::string& event, const nlohmann::json& data) const;
  void emit_raw(const std::string& frame) const;
  // One text message of `head`, `pad` repeated `repeat` times and `tail`, sent in `fragments` frames.
  void emit_raw_large(const std::string& head, const std::string& pad, std::size_t repeat, const std::string& tail,
                      int fragments = 1) const;
  // A support session of the device with Kiv ID `kiv_id` for a technician whose side the test plays itself: the
  // reply a technician gets ({sessionId, sessionToken, ...}); the device's events of it are in state()["events"]
  // and the test relays the technician's with session_event.
  nlohmann::json open_session(const std::string& kiv_id) const;
  // `event` with `data` to the session's device (`to_device`) or to its technicians.
  void session_event(const std::string& session_id, bool to_device, const std::string& event,
                     const nlohmann::json& data) const;
  void disconnect_sockets() const;  // Socket.IO "41", the connection stays
  void close_all() const;           // ends the connections
  void stop();
  void restart();

 private:
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr) const;
  void start();
  FakeBackendOptions options_;
  int port_ = 0;
  int control_port_ = 0;
  std::unique_ptr<Child> child_;
  TempDir dir_;
};

// A CA and a server certificate for `host` (a name, or an IP address) signed by it, made with openssl.
struct TestPki {
  std::filesystem::path ca_cert;
  TlsFiles server;
};
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& name, const std::string& host);

}  // namespace kiv::test
