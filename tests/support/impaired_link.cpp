#include "support/impaired_link.hpp"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

namespace kiv::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string LinkCondition::describe() const {
  std::string out;
  if (delays()) {
    if (spread >= delay)
      out = std::to_string((delay - spread).count()) + "–" + std::to_string((delay + spread).count()) + " ms";
    else
      out = std::to_string(delay.count()) + " ± " + std::to_string(spread.count()) + " ms";
  }
  if (loss_percent > 0) out += (out.empty() ? "" : " + ") + std::to_string(loss_percent) + "% loss";
  return out.empty() ? "clean" : out;
}

namespace {

std::atomic<int> next_serial{0};

std::string run_checked(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  if (r.exit_code == 0) return {};
  std::string cmd;
  for (auto& a : argv) cmd += a + " ";
  return cmd + "failed (" + std::to_string(r.exit_code) + "): " + r.err;
}

// The queue's number: queues are per namespace, this keeps one link's apart from another's all the same.
std::uint16_t queue_number(int serial) {
  return static_cast<std::uint16_t>(1000 + (getpid() % 3000) * 16 + serial % 16);
}

std::vector<std::string> queue_rule(const char* op, const LinkCondition& c, int serial) {
  std::vector<std::string> r = {"iptables", op, "OUTPUT", "-p", "udp"};
  if (c.source_port) r.insert(r.end(), {"--sport", std::to_string(c.source_port)});
  r.insert(r.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(queue_number(serial))});
  return r;
}

}  // namespace

// Reads the queued packets' ids and gives each its verdict when its drawn delay has passed. Verdicts may go in
// any order: a packet drawn a shorter delay overtakes the ones before it, as on a jittery link.
struct ImpairedLink::DelayQueue {
  struct Held {
    Clock::time_point due;
    std::uint32_t id;
    bool operator>(const Held& o) const { return due > o.due; }
  };

  LinkCondition c;
  int serial;
  nfq_handle* h = nullptr;
  nfq_q_handle* qh = nullptr;
  int stop_fd = -1;
  std::thread thread;
  std::mt19937_64 rng{std::random_device{}()};
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  std::atomic<std::uint64_t> passed{0};
  std::atomic<std::int64_t> worst_late_us{0};

  DelayQueue(LinkCondition cond, int n) : c(cond), serial(n) {}

  std::string open() {
    h = nfq_open();
    if (!h) return std::string("nfq_open: ") + std::strerror(errno);
    qh = nfq_create_queue(h, queue_number(serial), &DelayQueue::on_packet, this);
    if (!qh) return std::string("nfq_create_queue: ") + std::strerror(errno);
    // Only the ids are needed, not the payloads; room for every packet of a second or more in flight.
    if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0) return "nfq_set_mode failed";
    nfq_set_queue_maxlen(qh, 65535);
    nfnl_rcvbufsiz(nfq_nfnlh(h), 16u << 20);
    stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) return "eventfd failed";
    thread = std::thread([this] { run(); });
    return {};
  }

  static int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
    auto* self = static_cast<DelayQueue*>(data);
    auto* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    const auto low = self->c.delay - self->c.spread, high = self->c.delay + self->c.spread;
    std::uniform_int_distribution<std::int64_t> us(std::max<std::int64_t>(0, low.count() * 1000), high.count() * 1000);
    self->held.push({Clock::now() + std::chrono::microseconds(us(self->rng)), ntohl(ph->packet_id)});
    return 0;
  }

  void release(Clock::time_point now, bool all) {
    while (!held.empty() && (all || held.top().due <= now)) {
      if (!all) {
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - held.top().due).count();
        if (late > worst_late_us.load()) worst_late_us = late;
      }
      nfq_set_verdict(qh, held.top().id, NF_ACCEPT, 0, nullptr);
      held.pop();
      ++passed;
    }
  }

  void run() {
    const int fd = nfq_fd(h);
    alignas(8) static thread_local char buf[1 << 16];
    for (;;) {
      timespec ts{0, 50'000'000};
      if (!held.empty()) {
        const auto wait = std::max(Clock::duration::zero(), held.top().due - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int n = ppoll(fds, 2, &ts, nullptr);
      if (n > 0 && (fds[1].revents & POLLIN)) break;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        // Everything the socket holds now, without blocking.
        for (;;) {
          const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got <= 0) break;  // EAGAIN, or ENOBUFS when the kernel had to drop queue messages
          nfq_handle_packet(h, buf, static_cast<int>(got));
        }
      }
      release(Clock::now(), false);
    }
    // The rule is gone: what was still read or held goes out now.
    for (;;) {
      const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) break;
      nfq_handle_packet(h, buf, static_cast<int>(got));
    }
    release(Clock::now(), true);
  }

  ~DelayQueue() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (stop_fd >= 0) close(stop_fd);
    if (qh) nfq_destroy_queue(qh);
    if (h) nfq_close(h);
  }
};

ImpairedLink::ImpairedLink(LinkCondition c)
    : c_(c), serial_(next_serial++), table_name_("kivlink" + std::to_string(serial_)) {
  if (c_.loss_percent > 0) {
    table_ = true;
    std::vector<std::string> rule = {"nft", "add", "rule", "inet", table_name_, "out"};
    if (c_.source_port)
      rule.insert(rule.end(), {"udp", "sport", std::to_string(c_.source_port)});
    else
      rule.insert(rule.end(), {"meta", "l4proto", "udp"});
    if (c_.loss_percent < 100)
      rule.insert(rule.end(), {"numgen", "random", "mod", "100", "<", std::to_string(c_.loss_percent)});
    rule.insert(rule.end(), {"counter", "drop"});
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"nft", "add", "table", "inet", table_name_},
             {"nft", "add", "chain", "inet", table_name_, "out", "{ type filter hook output priority 0 ; }"},
             rule})
      if (error_ = run_checked(cmd); !error_.empty()) return;
  }
  if (c_.delays()) {
    // The queue is read before any packet is sent to it: a queue nobody reads drops what it is sent.
    queue_ = std::make_unique<DelayQueue>(c_, serial_);
    if (error_ = queue_->open(); !error_.empty()) return;
    if (error_ = run_checked(queue_rule("-A", c_, serial_)); !error_.empty()) return;
    rule_ = true;
  }
}

ImpairedLink::~ImpairedLink() {
  if (rule_) run_process(queue_rule("-D", c_, serial_));
  queue_.reset();
  if (table_) run_process({"nft", "delete", "table", "inet", table_name_});
}

std::uint64_t ImpairedLink::delayed_packets() const { return queue_ ? queue_->passed.load() : 0; }

std::chrono::microseconds ImpairedLink::worst_lateness() const {
  return std::chrono::microseconds(queue_ ? queue_->worst_late_us.load() : 0);
}

std::uint64_t ImpairedLink::dropped_packets() const {
  if (!table_) return 0;
  auto r = run_process({"nft", "list", "table", "inet", table_name_});
  const auto p = r.out.find("counter packets ");
  return p == std::string::npos ? 0 : std::strtoull(r.out.c_str() + p + 16, nullptr, 10);
}

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
  run_process({"ip", "netns", "del", name_});
  // Interface names the ICE interface filter keeps ("veth..." would be skipped).
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", name_},
           {"ip", "-n", name_, "link", "add", "kiva", "type", "veth", "peer", "name", "kivb"},
           {"ip", "-n", name_, "addr", "add", std::string(kNetnsAddressA) + "/24", "dev", "kiva"},
           {"ip", "-n", name_, "addr", "add", std::string(kNetnsAddressB) + "/24", "dev", "kivb"},
           {"ip", "-n", name_, "link", "set", "lo", "up"},
           {"ip", "-n", name_, "link", "set", "kiva", "up"},
           {"ip", "-n", name_, "link", "set", "kivb", "up"}})
    if (error_ = run_checked(cmd); !error_.empty()) return;
}

NetNamespace::~NetNamespace() { run_process({"ip", "netns", "del", name_}); }

ProcessResult NetNamespace::run(const std::vector<std::string>& argv, std::chrono::seconds timeout) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_, "env", "KIV_PEER_NETNS=1"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(full, {}, {}, timeout);
}

}  // namespace kiv::test
