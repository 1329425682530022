#pragma once
// Real peers for the tests: each test body runs in a child process inside a network namespace of its own with
// a veth pair (the ICE filter refuses loopback), plus helpers to connect two peers and to make H.264.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection.hpp"
#include "support/block_on.hpp"

namespace kiv::rtc::test_peers {

inline constexpr const char* kAddressA = "10.77.0.1";
inline constexpr const char* kAddressB = "10.77.0.2";

// True inside the namespace child.
bool in_netns();
// Outside: makes the namespace (with the veth pair, or with loopback alone), runs this test in it, removes it,
// and reports the child's outcome.
void run_in_netns(const std::string& test_name, bool with_veth = true);
// Inside: logs go to a file of the test's own; returns its path.
std::string setup_test_logging();
std::string read_log();

// Waits for a task on the runtime from the test's thread.
template <class T>
T run(runtime::Task<T> task) {
  return kiv::test::block_on(std::move(task));
}

// Hands candidates from one peer to the other, holding them until the other has its remote description.
class Trickle {
 public:
  explicit Trickle(std::shared_ptr<PeerConnection> to) : to_(std::move(to)) {}
  void add(IceCandidateInit c);
  void open();

 private:
  std::mutex m_;
  bool ready_ = false;
  std::vector<IceCandidateInit> held_;
  std::shared_ptr<PeerConnection> to_;
};

// Offer/answer and candidates between the two peers; returns the first error.
Result<void> negotiate(const std::shared_ptr<PeerConnection>& offerer, const std::shared_ptr<PeerConnection>& answerer,
                       std::function<void()> after_remote_offer = {});

// A small OpenH264 camera-mode encoder of a moving test picture; Annex B access units.
class TestH264 {
 public:
  TestH264(int width, int height);
  ~TestH264();
  std::vector<std::uint8_t> encode(bool force_idr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The NAL type an RTP H.264 payload starts (inside FU-A and STAP-A), or -1; `start` tells a FU-A start.
int h264_payload_nal(const std::vector<std::uint8_t>& payload);

}  // namespace kiv::rtc::test_peers
