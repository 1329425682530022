#pragma once
// A worse link for peers that talk inside one network namespace: a share of all UDP dropped (an nftables rule),
// every UDP packet held for a delay drawn per packet (iptables' NFQUEUE target, the verdicts given here by a
// thread of our own after the delay: this kernel has no netem), or both. Both peers of a test sit in the same
// namespace, so the output hook sees every packet of either direction once. And the namespace itself, with the
// veth pair whose names and addresses the peer tests use, for a run of a whole program inside it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kiv::test {

// The veth pair's addresses in a peer test's namespace (the ICE filter refuses loopback).
inline constexpr const char* kNetnsAddressA = "10.78.0.1";
inline constexpr const char* kNetnsAddressB = "10.78.0.2";

struct LinkCondition {
  int loss_percent = 0;
  // Each packet is held for delay ± spread, uniformly drawn: a spread wider than the packets' spacing reorders.
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds spread{0};
  // When set, only the UDP sent from this port (one peer's side of a pair), else all of it.
  std::uint16_t source_port = 0;
  bool delays() const { return delay.count() > 0 || spread.count() > 0; }
  // "3% loss", "100 ± 30 ms", "0–60 ms + 1% loss", "clean".
  std::string describe() const;
};

class ImpairedLink {
 public:
  // Takes effect at once for the UDP this namespace sends; error() says what could not be set up.
  explicit ImpairedLink(LinkCondition c);
  ~ImpairedLink();
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  // Packets the delay queue has let through, and the nftables rule's count of drops.
  std::uint64_t delayed_packets() const;
  std::uint64_t dropped_packets() const;
  // The longest a let-through packet was held past its due time (the delay thread's own lateness).
  std::chrono::microseconds worst_lateness() const;

  struct DelayQueue;

 private:
  LinkCondition c_;
  // Several links may stand at once (an outage over a lossy link): each has its own table and queue.
  int serial_;
  std::string table_name_;
  std::string error_;
  bool table_ = false, rule_ = false;
  std::unique_ptr<DelayQueue> queue_;
};

// A network namespace made for the scope, with the veth pair of the peer tests (kiva at kNetnsAddressA, kivb at
// kNetnsAddressB, both up, and lo), deleted at the end.
class NetNamespace {
 public:
  explicit NetNamespace(std::string name);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  const std::string& name() const { return name_; }
  // Runs argv inside, with KIV_PEER_NETNS=1 set (in_netns() is true there).
  ProcessResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout) const;

 private:
  std::string name_, error_;
};

}  // namespace kiv::test
