#pragma once
// A headless Chromium peer driven by one of the Node scripts in tests/peers (browser-viewer.mjs,
// browser-sender.mjs): started on a free port, controlled with JSON over loopback HTTP, stopped at the end. Set
// before start(): `args` for the script, `env` for it, `wrapper` to run it under (such as another network
// namespace's "ip netns exec"; `host` is then the address its control listens on).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http_client.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

struct BrowserPeer {
  explicit BrowserPeer(std::string script_name) : script(std::move(script_name)) {}
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  std::string script;
  int port = free_tcp_port();
  TempDir dir;
  std::unique_ptr<Child> child;
  std::vector<std::string> args, wrapper;
  std::map<std::string, std::optional<std::string>> env;
  std::string host = "127.0.0.1";

  // True once the script says READY.
  bool start() {
    using namespace std::chrono_literals;
    auto path = source_dir() / "tests" / "peers" / script;
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {"node", path.string(), "--port", std::to_string(port)});
    if (host != "127.0.0.1") argv.insert(argv.end(), {"--host", host});
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<Child>(argv, env, dir / "browser.log");
    return wait_until([&] { return log().find("READY") != std::string::npos || !child->running(); }, 60s) &&
           child->running();
  }
  std::string log() { return std::filesystem::exists(dir / "browser.log") ? read_file(dir / "browser.log") : ""; }
  // GET (no body) or POST of `body` to the script's control path; its JSON reply.
  nlohmann::json call(const std::string& path, const nlohmann::json& body = nullptr) {
    backend::HttpRequest rq{body.is_null() ? "GET" : "POST",
                            "http://" + host + ":" + std::to_string(port) + path,
                            {{"content-type", "application/json"}},
                            std::nullopt,
                            std::chrono::milliseconds(30000)};
    if (!body.is_null()) rq.body = body.dump();
    auto r = backend::perform_http(rq);
    if (!r || r->status != 200)
      throw std::runtime_error("browser control " + path + ": " + (r ? r->body : r.error().text()));
    return nlohmann::json::parse(r->body);
  }
  ~BrowserPeer() {
    using namespace std::chrono_literals;
    if (child) child->stop(5000ms);
  }
};

}  // namespace kiv::test
