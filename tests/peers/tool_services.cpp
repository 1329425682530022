/*
 * Runs the Node script with the tool services as a child process, on one port for the service and
 * one for control. The constructor returns only when /state has answered, so a constructed object
 * is ready for use. Tests point the code at base_url(), then read, clear or change the script's
 * state through control(), which throws when a call fails.
 */
#include "peers/tool_services.hpp"

#include <stdexcept>

#include "backend/http_client.hpp"

namespace kiv::test {

ToolServices::ToolServices(std::optional<TlsFiles> tls) : tls_(std::move(tls)) {
  // A port found free can be taken by a parallel test before node binds it: try again with fresh ports.
  for (int attempt = 0;; ++attempt) {
    // Both ports are new on each attempt, as nobody has been given the address before the
    // constructor returns.
    port_ = free_tcp_port();
    control_port_ = free_tcp_port();
    auto script = source_dir() / "tests" / "peers" / "tool-services.mjs";
    std::vector<std::string> argv{
        "node", script.string(), "--port", std::to_string(port_), "--control-port", std::to_string(control_port_)};
    if (tls_) argv.insert(argv.end(), {"--tls-cert", tls_->cert.string(), "--tls-key", tls_->key.string()});
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::optional<std::string>>{}, dir_ / "tools.log");
    // True means that the script answered or has ended, which the check of running() below tells
    // apart. An early end is retried up to three times; 15 s of silence throws at once with the
    // log.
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
        std::chrono::milliseconds(15000));
    if (up && child_->running()) return;
    if (up && attempt < 3) continue;
    throw std::runtime_error("tool services did not start: " + read_file(dir_ / "tools.log"));
  }
}

// The explicit stop is needed for the order: dir_ would otherwise be destroyed first, while the
// script still runs with its log in there.
ToolServices::~ToolServices() {
  if (child_) child_->stop();
}

std::string ToolServices::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port_);
}

// A null body becomes "{}", so calls without data still send a JSON object.
nlohmann::json ToolServices::control(const std::string& path, const nlohmann::json& body) const {
  backend::HttpRequest rq{"POST",
                          "http://127.0.0.1:" + std::to_string(control_port_) + path,
                          {},
                          body.is_null() ? std::string("{}") : body.dump(),
                          std::chrono::milliseconds(5000)};
  auto r = backend::perform_http(rq);
  if (!r || r->status != 200) throw std::runtime_error("tool services control " + path + " failed");
  return nlohmann::json::parse(r->body);
}

nlohmann::json ToolServices::state() const { return control("/state"); }
nlohmann::json ToolServices::reset() const { return control("/reset"); }
void ToolServices::config(const nlohmann::json& changes) const { control("/config", changes); }

}  // namespace kiv::test
