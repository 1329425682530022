#pragma once
// One end of a call as a UI drives it: its own registry (one agent each), its event log, the candidate
// exchange with the other end, paced pushes of a sine and of a moving square, and readers of what arrives.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "call/call.hpp"
#include "support/block_on.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

struct CallEnd {
  std::shared_ptr<call::CallRegistry> registry = std::make_shared<call::CallRegistry>();
  std::string id;
  std::mutex m;
  std::vector<nlohmann::json> events;
  std::size_t candidates_taken = 0;

  explicit CallEnd(std::string call_id) : id(std::move(call_id)) {}

  Result<void> create(call::CallTimings t = {}) {
    return block_on(call::call_create(
        registry, id, {},
        [this](std::string text) {
          std::lock_guard lk(m);
          events.push_back(nlohmann::json::parse(text));
          return true;
        },
        t));
  }
  std::shared_ptr<call::CallSession> session() { return block_on(call::get_call(registry, id)).value(); }
  bool has_event(const std::string& type, const std::string& key, const std::string& value) {
    std::lock_guard lk(m);
    return std::any_of(events.begin(), events.end(), [&](auto& e) { return e["type"] == type && e[key] == value; });
  }
  bool connected() { return has_event("connectionState", "state", "connected"); }
  // This end's new candidates handed to `other`.
  void give_candidates(CallEnd& other) {
    std::vector<nlohmann::json> cands;
    {
      std::lock_guard lk(m);
      for (; candidates_taken < events.size(); ++candidates_taken)
        if (events[candidates_taken]["type"] == "iceCandidate") cands.push_back(events[candidates_taken]["candidate"]);
    }
    for (auto& c : cands)
      if (auto ci = rtc::read_ice_candidate_init(c))
        (void)block_on(call::call_add_ice_candidate(other.registry, other.id, *ci));
  }

  Result<void> push_audio(const std::vector<std::int16_t>& samples) {
    call::RawRequest r{{{"x-call-id", id}}, std::vector<std::uint8_t>(samples.size() * 2)};
    for (std::size_t i = 0; i < samples.size(); ++i) {
      auto u = static_cast<std::uint16_t>(samples[i]);
      (*r.body)[2 * i] = static_cast<std::uint8_t>(u & 0xff);
      (*r.body)[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return block_on(call::call_push_audio(registry, std::move(r)));
  }
  Result<void> push_video(int w, int h, std::vector<std::uint8_t> i420) {
    call::RawRequest r{{{"x-call-id", id}, {"x-width", std::to_string(w)}, {"x-height", std::to_string(h)}},
                       std::move(i420)};
    return block_on(call::call_push_video(registry, std::move(r)));
  }
  std::vector<std::int16_t> pull_audio() {
    auto r = block_on(call::call_pull_audio(registry, id));
    std::vector<std::int16_t> out;
    if (!r) return out;
    for (std::size_t i = 0; i + 1 < r->size(); i += 2)
      out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>((*r)[i] | (*r)[i + 1] << 8)));
    return out;
  }
  std::vector<std::uint8_t> next_frame(std::uint32_t after) {
    auto r = block_on(call::call_next_video_frame(registry, id, after));
    return r ? *r : std::vector<std::uint8_t>{};
  }
};

// Offer from `offerer`, answer from `answerer`, candidates both ways until both report "connected".
inline Result<void> negotiate(CallEnd& offerer, CallEnd& answerer, bool wait_connected = true) {
  auto offer = block_on(call::call_create_offer(offerer.registry, offerer.id));
  if (!offer) return offer.error();
  if (offer->type != "offer") return Error("not an offer");
  if (auto r = block_on(call::call_set_remote_description(answerer.registry, answerer.id, *offer)); !r) return r;
  auto answer = block_on(call::call_create_answer(answerer.registry, answerer.id));
  if (!answer) return answer.error();
  if (answer->type != "answer") return Error("not an answer");
  if (auto r = block_on(call::call_set_remote_description(offerer.registry, offerer.id, *answer)); !r) return r;
  if (!wait_connected) return ok();
  bool up = wait_until(
      [&] {
        offerer.give_candidates(answerer);
        answerer.give_candidates(offerer);
        return offerer.connected() && answerer.connected();
      },
      std::chrono::seconds(30));
  if (!up) return Error("the call did not connect");
  return ok();
}

// A 440 Hz sine at 48 kHz, `n` samples from sample `start`.
inline std::vector<std::int16_t> sine(std::size_t start, std::size_t n, double hz = 440.0) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(start + i) / 48000.0));
  return s;
}

// Sign changes per second of the middle of `s` (skipping the codec's ramp at either end).
inline double crossings_per_second(const std::vector<std::int16_t>& s) {
  if (s.size() < 9600) return 0;
  const std::size_t from = 2400, to = s.size() - 2400;
  int n = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
  return n * 48000.0 / static_cast<double>(to - from);
}

// A grey picture with a white 64x64 square at (x, y).
inline std::vector<std::uint8_t> square_frame(int w, int h, int x, int y) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(w) * h * 3 / 2, 128);
  std::fill(f.begin(), f.begin() + w * h, 40);
  for (int r = y; r < y + 64 && r < h; ++r)
    for (int c = x; c < x + 64 && c < w; ++c) f[static_cast<std::size_t>(r) * w + c] = 230;
  return f;
}

// The mean luma of a region of a frame packet (16-byte header, then the Y plane).
inline int packet_mean_y(const std::vector<std::uint8_t>& p, int x0, int y0, int x1, int y1) {
  const int w = static_cast<int>(p[0] | p[1] << 8);
  long sum = 0, n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      sum += p[16 + static_cast<std::size_t>(y) * w + x];
      ++n;
    }
  return static_cast<int>(sum / n);
}

// Threads of this process whose name starts with `prefix`.
inline int threads_named(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread may end between the listing and the read: it is then not counted.
    std::ifstream f(e.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace kiv::test
