#include "peers/tool_services.hpp"

#include <unistd.h>

#include <stdexcept>

#include "backend/http_client.hpp"

namespace kiv::test {

ThrottledLink::ThrottledLink(const std::string& rate) {
  // Names and a /30 of this process's own, so that tests running side by side do not meet.
  const auto id = std::to_string(::getpid());
  ns_ = "kivtl" + id;
  near_ = "kvt" + id + "a";
  far_ = "kvt" + id + "b";
  // The near end lives in the shared namespace, where two links of one /30 would route into each other: the
  // process id picks one of the 16,384 /30s of 10.79.0.0/16.
  const unsigned block = static_cast<unsigned>(::getpid()) % 16384;
  const std::string base = "10.79." + std::to_string(block / 64) + ".";
  near_address_ = base + std::to_string(block % 64 * 4 + 1);
  far_address_ = base + std::to_string(block % 64 * 4 + 2);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", ns_},
      {"ip", "link", "add", near_, "type", "veth", "peer", "name", far_},
      {"ip", "link", "set", far_, "netns", ns_},
      {"ip", "addr", "add", near_address_ + "/30", "dev", near_},
      {"ip", "link", "set", near_, "up"},
      {"ip", "netns", "exec", ns_, "ip", "addr", "add", far_address_ + "/30", "dev", far_},
      {"ip", "netns", "exec", ns_, "ip", "link", "set", far_, "up"},
      {"ip", "netns", "exec", ns_, "ip", "link", "set", "lo", "up"},
      {"tc", "qdisc", "add", "dev", near_, "root", "tbf", "rate", rate, "burst", "32kb", "latency", "100ms"},
  };
  for (const auto& argv : steps) {
    auto r = run_process(argv);
    if (r.exit_code != 0) {
      error_ = argv[0] + " " + argv[1] + " " + argv[2] + ": " + r.err;
      return;
    }
  }
}

ThrottledLink::~ThrottledLink() {
  run_process({"ip", "link", "del", near_});
  run_process({"ip", "netns", "del", ns_});
}

ToolServices::ToolServices(std::optional<TlsFiles> tls, std::vector<std::string> launcher, std::string host)
    : tls_(std::move(tls)), host_(std::move(host)) {
  // A port found free can be taken by a parallel test before node binds it: try again with fresh ports.
  for (int attempt = 0;; ++attempt) {
    port_ = free_tcp_port();
    control_port_ = free_tcp_port();
    proxy_port_ = free_tcp_port();
    auto script = source_dir() / "tests" / "peers" / "tool-services.mjs";
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(),
                {"node", script.string(), "--host", host_, "--port", std::to_string(port_), "--control-port",
                 std::to_string(control_port_), "--proxy-port", std::to_string(proxy_port_)});
    if (tls_) argv.insert(argv.end(), {"--tls-cert", tls_->cert.string(), "--tls-key", tls_->key.string()});
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::optional<std::string>>{}, dir_ / "tools.log");
    std::string last;  // what the last control request met, for the failure's text
    bool up = wait_until(
        [&] {
          if (!child_->running()) return true;
          backend::HttpRequest rq{"POST",
                                  "http://" + host_ + ":" + std::to_string(control_port_) + "/state",
                                  {},
                                  std::string("{}"),
                                  std::chrono::milliseconds(1000)};
          auto r = backend::perform_http(rq);
          last = r ? "status " + std::to_string(r->status) : r.error().text();
          return r && r->status == 200;
        },
        std::chrono::seconds(60));  // only a guard: node starts in well under a second on a quiet machine
    if (up && child_->running()) return;
    if (up && attempt < 3) continue;
    throw std::runtime_error("tool services did not start (" + last + "): " + read_file(dir_ / "tools.log"));
  }
}

// The explicit stop is needed for the order: dir_ would otherwise be destroyed first, while the
// script still runs with its log in there.
ToolServices::~ToolServices() {
  if (child_) child_->stop();
}

std::string ToolServices::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::string ToolServices::proxy_url() const { return "http://" + host_ + ":" + std::to_string(proxy_port_); }

nlohmann::json ToolServices::control(const std::string& path, const nlohmann::json& body) const {
  backend::HttpRequest rq{"POST",
                          "http://" + host_ + ":" + std::to_string(control_port_) + path,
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
