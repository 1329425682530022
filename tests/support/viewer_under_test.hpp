#pragma once
// Our viewer, driven through the viewer operations as the UI drives them, joined to a test's host session over
// real WebRTC inside the peer namespace: the host's offer answered, the candidates carried both ways, frames
// polled, and what the viewer showed over a period. The viewer peer tests and the benchmarks that watch its
// picture share it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_session/test_session.hpp"
#include "viewer/viewer.hpp"

namespace kiv::test {

// The events of one viewer as the UI would see them: parsed, and the texts as they came.
struct ViewerEvents {
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;
  std::vector<std::string> raw;

  viewer::EventSink sink();
  // The events after `pos`, which moves past them.
  std::vector<nlohmann::json> take_from(std::size_t& pos);
  std::vector<nlohmann::json> all();
  bool wait(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
            std::chrono::milliseconds timeout = std::chrono::seconds(15));
};

struct ViewerUnderTest {
  std::shared_ptr<viewer::ViewerRegistry> registry = std::make_shared<viewer::ViewerRegistry>();
  std::string id;
  ViewerEvents log;
  ViewerCrypto crypto;

  explicit ViewerUnderTest(TestSession& s, std::string viewer_id = "v1");

  // Creates the viewer, applies the host's offer to it and gives its answer to the host.
  Result<void> answer(TestSession& s, viewer::ViewerTimings timings = {});
  // Carries candidates both ways (the host's to the viewer, the viewer's to the host) until `done` holds.
  bool pump_until(TestSession& s, const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // The answer, then candidates until the four channels the host opens are open.
  Result<void> connect(TestSession& s, viewer::ViewerTimings timings = {});

  // Labels of the dataChannelOpen events so far, in order.
  std::vector<std::string> opened();
  // One viewer_next_frame: empty when it had nothing newer than `after` (or failed).
  std::vector<std::uint8_t> next_frame(std::uint32_t after);
  // The first frame numbered other than `after`, waiting up to `timeout`.
  std::vector<std::uint8_t> frame_after(std::uint32_t after,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The first frame for which `shows` holds, polled until `deadline`; `after` follows every frame polled. Empty
  // when none came by then.
  std::vector<std::uint8_t> frame_showing(std::uint32_t& after,
                                          const std::function<bool(const std::vector<std::uint8_t>&)>& shows,
                                          std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<viewer::ViewerSession> session();

 private:
  std::size_t seen_ = 0, host_seen_ = 0;
  void pump(TestSession& s);
};

std::uint32_t frame_number(const std::vector<std::uint8_t>& frame);

// What the viewer showed over a period: new frames, the time frozen in gaps above 200 ms between them, the longest
// gap.
struct Picture {
  int frames = 0;
  std::chrono::milliseconds frozen{0}, longest{0};
};
// Polls the viewer from the frame it shows now for `period`.
Picture watch(ViewerUnderTest& v, std::chrono::milliseconds period);

}  // namespace kiv::test
