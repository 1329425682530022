/*
 * Runs a Node script as a child process that plays the backend, and steers it with JSON POSTs to a
 * second port on loopback. Starting returns only once that control port answers, so a constructed
 * object can take control calls at once. The public calls for state, events and disconnects all go
 * through one helper that throws on failure. A separate function makes a throwaway CA and server
 * certificate with openssl, in the form the TLS option takes.
 */
#include "peers/fake_backend.hpp"

#include <stdexcept>

#include "backend/http_client.hpp"

namespace kiv::test {

FakeBackend::FakeBackend(FakeBackendOptions options) : options_(std::move(options)) {
  port_ = options_.port ? options_.port : free_tcp_port();
  start();
}

FakeBackend::~FakeBackend() { stop(); }

void FakeBackend::start() {
  // A port found free can be taken by a parallel test before node binds it: try again with fresh ports when
  // the server ended at once (a fixed port is kept, as a restart on the same address needs it).
  for (int attempt = 0;; ++attempt) {
    // Chosen anew on each attempt, so the control port can change over a restart while port_ stays
    // as it was.
    control_port_ = free_tcp_port();
    auto script = source_dir() / "tests" / "peers" / "fake-backend.mjs";
    std::vector<std::string> argv{
        "node", script.string(), "--port", std::to_string(port_), "--control-port", std::to_string(control_port_)};
    if (options_.raw) argv.push_back("--raw");
    if (options_.host != "127.0.0.1") argv.insert(argv.end(), {"--host", options_.host});
    if (!options_.prefix.empty()) argv.insert(argv.end(), {"--prefix", options_.prefix});
    if (options_.tls)
      argv.insert(argv.end(), {"--tls-cert", options_.tls->cert.string(), "--tls-key", options_.tls->key.string()});
    child_ =
        std::make_unique<Child>(argv, std::map<std::string, std::optional<std::string>>{}, dir_ / "fake-backend.log");
    // The wait ends early for two reasons, a 200 from the control port or a child that has exited.
    // So `up` alone does not mean the server answers, and the child is checked again below.
    bool up = wait_until(
        [&] {
          if (!child_->running()) return true;
          backend::HttpRequest rq{"POST",
                                  "http://127.0.0.1:" + std::to_string(control_port_) + "/state",
                                  {},
                                  std::string("{}"),
                                  std::chrono::milliseconds(1000)};
          auto r = backend::perform_http(rq);
          return r && r->status == 200;
        },
        std::chrono::seconds(60));  // only a guard: node starts in well under a second on a quiet machine
    if (up && child_->running()) return;
    // Reached with `up` true only when the child has ended. Attempts 0, 1 and 2 may retry, so
    // there are at most four starts; a child that still runs but never answered within the limit
    // throws at once.
    if (up && attempt < 3) {
      if (!options_.port) port_ = free_tcp_port();
      continue;
    }
    throw std::runtime_error("fake backend did not start: " + read_file(dir_ / "fake-backend.log"));
  }
}

void FakeBackend::stop() {
  if (child_) child_->stop();
  child_.reset();
}

void FakeBackend::restart() {
  stop();
  start();
}

std::string FakeBackend::base_url(const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + options_.prefix;
}

// A null body is sent as "{}". The reply must be JSON even for callers that drop it, since parsing
// throws otherwise.
nlohmann::json FakeBackend::control(const std::string& path, const nlohmann::json& body) const {
  backend::HttpRequest rq{"POST",
                          "http://127.0.0.1:" + std::to_string(control_port_) + path,
                          {},
                          body.is_null() ? std::string("{}") : body.dump(),
                          std::chrono::milliseconds(5000)};
  auto r = backend::perform_http(rq);
  if (!r || r->status != 200) throw std::runtime_error("fake backend control " + path + " failed");
  return nlohmann::json::parse(r->body);
}

nlohmann::json FakeBackend::state() const { return control("/state"); }
void FakeBackend::config(const nlohmann::json& changes) const { control("/config", changes); }
void FakeBackend::emit(const std::string& event, const nlohmann::json& data) const {
  control("/emit", {{"event", event}, {"data", data}});
}
void FakeBackend::emit_raw(const std::string& frame) const { control("/emit-raw", {{"frame", frame}}); }
// The padding crosses the control port once, with its count, so the request stays small however
// large `repeat` is.
void FakeBackend::emit_raw_large(const std::string& head, const std::string& pad, std::size_t repeat,
                                 const std::string& tail, int fragments) const {
  control("/emit-raw", {{"head", head}, {"pad", pad}, {"repeat", repeat}, {"tail", tail}, {"fragments", fragments}});
}
nlohmann::json FakeBackend::open_session(const std::string& kiv_id) const {
  return control("/open-session", {{"kivId", kiv_id}});
}
void FakeBackend::session_event(const std::string& session_id, bool to_device, const std::string& event,
                                const nlohmann::json& data) const {
  control("/session-event",
          {{"sessionId", session_id}, {"to", to_device ? "device" : "technicians"}, {"event", event}, {"data", data}});
}
void FakeBackend::disconnect_sockets() const { control("/disconnect"); }
void FakeBackend::close_all() const { control("/close-all"); }

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& name, const std::string& host) {
  TestPki p;
  auto base = dir / name;
  p.ca_cert = base.string() + "-ca.pem";
  auto ca_key = base.string() + "-ca.key";
  p.server.cert = base.string() + "-server.pem";
  p.server.key = base.string() + "-server.key";
  auto csr = base.string() + "-server.csr";
  auto ext = base.string() + "-server.ext";
  bool ip = !host.empty() && (std::isdigit(static_cast<unsigned char>(host[0])) || host.find(':') != std::string::npos);
  write_file(ext, "subjectAltName=" + std::string(ip ? "IP:" : "DNS:") + host + "\nbasicConstraints=CA:FALSE\n");
  auto run = [](const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  // The CA comes first because the last step signs with its key. -nodes leaves the keys without a
  // passphrase, so nothing prompts.
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", p.ca_cert.string(),
       "-days", "2", "-subj", "/CN=Kiv Test CA " + name});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p.server.key.string(), "-out", csr, "-subj",
       "/CN=" + host});
  // The request carries only the subject; the alternative name enters the certificate here,
  // through the extension file.
  run({"openssl", "x509", "-req", "-in", csr, "-CA", p.ca_cert.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
       p.server.cert.string(), "-days", "2", "-extfile", ext});
  return p;
}

}  // namespace kiv::test
