#pragma once
// The test's side of tests/whatsapp/stand-in-socket.mjs, which the messaging host loads in place of the
// library's socket and its clock: the control connection, and an application that records the bridge's pushes
// and account reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/strict_json.hpp"
#include "support/test_support.hpp"
#include "whatsapp/wa_host.hpp"
#include "whatsapp/wa_protocol.hpp"

namespace kiv::test {

using J = json::Json;
inline constexpr std::chrono::seconds kWait{30};  // only guards against a hang

// Collects JSON lines from several threads and lets the test wait for one that matches.
class Inbox {
 public:
  void add(J j) {
    std::lock_guard lk(m_);
    items_.push_back(std::move(j));
    cv_.notify_all();
  }
  template <class P>
  std::optional<J> wait(P pred, std::size_t nth = 0) {
    std::unique_lock lk(m_);
    std::optional<J> found;
    cv_.wait_for(lk, kWait, [&] {
      std::size_t seen = 0;
      for (const auto& j : items_)
        if (pred(j) && seen++ == nth) return (found = j).has_value();
      return false;
    });
    return found;
  }
  template <class P>
  std::size_t count(P pred) {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), pred));
  }
  std::vector<J> all() {
    std::lock_guard lk(m_);
    return items_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<J> items_;
};

class HostApp final : public whatsapp::WaApp {
 public:
  fs::path data, resources;
  Inbox pushes;   // "wa-msg" payloads that are JSON objects
  Inbox reports;  // {"account": text or null} per account link report
  std::atomic<int> exits{0};

  Result<fs::path> app_data_dir() const override { return data; }
  Result<fs::path> resource_dir() const override { return resources; }
  std::string version() const override { return "1.0.7"; }
  void emit_wa_msg(std::string text) override {
    if (text == whatsapp::kExitNotice) ++exits;
    auto j = J::parse(text, nullptr, false);
    if (j.is_object()) pushes.add(std::move(j));
  }
  void report_isp_link(std::optional<std::string> account) override {
    reports.add(J{{"account", account ? J(*account) : J(nullptr)}});
  }
};

// The test's end of the stand-in's control socket. Every host start makes a new stand-in, so `reconnect` is
// called after each start.
class StandIn {
 public:
  explicit StandIn(fs::path path) : path_(std::move(path)) {}
  ~StandIn() { disconnect(); }
  void connect() {
    disconnect();
    ASSERT_TRUE(wait_until(
        [&] {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd_ = fd, true;
          ::close(fd);
          return false;
        },
        kWait))
        << "no stand-in at " << path_;
    events = std::make_shared<Inbox>();
    reader_ = std::thread([fd = fd_, inbox = events] {
      std::string buf;
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t i; (i = buf.find('\n')) != std::string::npos; buf.erase(0, i + 1))
          inbox->add(J::parse(buf.substr(0, i)));
      }
    });
  }
  void disconnect() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void tell(const J& cmd) {
    const std::string line = cmd.dump() + "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::optional<J> wait(const std::string& ev, std::size_t nth = 0) {
    return events->wait([&](const J& j) { return j["ev"] == ev; }, nth);
  }
  std::size_t count(const std::string& ev) {
    return events->count([&](const J& j) { return j["ev"] == ev; });
  }
  std::shared_ptr<Inbox> events = std::make_shared<Inbox>();

 private:
  fs::path path_;
  int fd_ = -1;
  std::thread reader_;
};

}  // namespace kiv::test
