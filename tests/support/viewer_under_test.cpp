/*
 * Runs a viewer and a host session against each other from the calling thread, with block_on
 * turning the viewer operations into plain calls. The viewer's events come in through a sink that
 * fills a locked log; pump reads that log and the host's events from remembered positions and
 * hands each side's ICE candidates to the other. answer has to come first, as it creates the
 * viewer under the id that later calls look up, and connect follows it with pumping until the
 * channels open. The frame helpers build on next_frame, where an empty vector means no frame.
 */
#include "support/viewer_under_test.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "support/block_on.hpp"
#include "support/test_support.hpp"
#include "viewer/frame_packet.hpp"

namespace kiv::test {

using J = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

viewer::EventSink ViewerEvents::sink() {
  return [this](std::string text) {
    std::lock_guard lk(m);
    // Parsing comes before both pushes: text that is not JSON throws here and leaves the two lists
    // in step, and the text may be moved only once it has been parsed.
    events.push_back(J::parse(text));
    raw.push_back(std::move(text));
    cv.notify_all();
    return true;
  };
}

// The copy and the move of pos share one lock, so an event arriving meanwhile is left for the next
// call. With 5 events and pos 3, the last two are returned and pos becomes 5.
std::vector<J> ViewerEvents::take_from(std::size_t& pos) {
  std::lock_guard lk(m);
  std::vector<J> out(events.begin() + static_cast<long>(pos), events.end());
  pos = events.size();
  return out;
}

std::vector<J> ViewerEvents::all() {
  std::lock_guard lk(m);
  return events;
}

bool ViewerEvents::wait(const std::function<bool(const std::vector<J>&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m);
  // The predicate runs with m held, so it must look only at the vector it is given: calling all()
  // or take_from() from it would lock m a second time.
  return cv.wait_for(lk, timeout, [&] { return pred(events); });
}

ViewerUnderTest::ViewerUnderTest(TestSession& s, std::string viewer_id)
    : id(std::move(viewer_id)), crypto(s.id, s.token) {}

Result<void> ViewerUnderTest::answer(TestSession& s, viewer::ViewerTimings timings) {
  auto created = block_on(viewer::viewer_create(registry, id, {}, log.sink(), timings));
  if (!created) return created;
  s.pump();
  std::optional<std::string> offer;
  for (auto& e : s.events)
    if (e.name == "webrtc:offer") offer = e.data["sdp"]["sdp"].get<std::string>();
  if (!offer) return Error("no offer");
  auto set = block_on(viewer::viewer_set_remote_description(registry, id, {"offer", *offer}));
  if (!set) return set;
  auto answer = block_on(viewer::viewer_create_answer(registry, id));
  if (!answer) return answer.error();
  if (answer->type != "answer") return Error("not an answer");
  return block_on(s.host->peer_connection().set_remote_description(*answer));
}

void ViewerUnderTest::pump(TestSession& s) {
  s.pump();
  // The position lasts between calls, so a host candidate is carried once, and those that came
  // while answer() was running are still picked up by the first pump.
  for (; host_seen_ < s.events.size(); ++host_seen_) {
    auto& e = s.events[host_seen_];
    if (e.name != "webrtc:ice_candidate") continue;
    if (auto c = rtc::read_ice_candidate_init(e.data["candidate"]))
      (void)block_on(viewer::viewer_add_ice_candidate(registry, id, *c));
  }
  for (auto& e : log.take_from(seen_))
    if (e["type"] == "iceCandidate")
      if (auto c = rtc::read_ice_candidate_init(e["candidate"]))
        (void)block_on(s.host->peer_connection().add_ice_candidate(*c));
}

bool ViewerUnderTest::pump_until(TestSession& s, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        pump(s);
        return done();
      },
      timeout);
}

Result<void> ViewerUnderTest::connect(TestSession& s, viewer::ViewerTimings timings) {
  if (auto r = answer(s, timings); !r) return r;
  bool open = pump_until(
      s,
      [&] {
        std::set<std::string> labels;
        for (auto& l : opened()) labels.insert(l);
        // Distinct labels are counted, so a channel reported open twice does not stand in for one
        // that is still closed.
        return labels.size() == 4;
      },
      25s);
  if (!open) return Error("channels did not open");
  return ok();
}

std::vector<std::string> ViewerUnderTest::opened() {
  std::vector<std::string> out;
  for (auto& e : log.all())
    if (e["type"] == "dataChannelOpen") out.push_back(e["label"]);
  return out;
}

std::vector<std::uint8_t> ViewerUnderTest::next_frame(std::uint32_t after) {
  auto r = block_on(viewer::viewer_next_frame(registry, id, after));
  return r ? *r : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> ViewerUnderTest::frame_after(std::uint32_t after, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  // The time is checked between polls only, so the last poll may end after the timeout, and a
  // timeout of zero polls nothing.
  while (Clock::now() < end) {
    auto f = next_frame(after);
    if (!f.empty()) return f;
  }
  return {};
}

std::vector<std::uint8_t> ViewerUnderTest::frame_showing(
    std::uint32_t& after, const std::function<bool(const std::vector<std::uint8_t>&)>& shows,
    Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    auto f = next_frame(after);
    if (f.empty()) continue;
    // Moves on even when the frame is then rejected; otherwise the next poll would ask for the
    // same frame again.
    after = frame_number(f);
    if (shows(f)) return f;
  }
  return {};
}

std::shared_ptr<viewer::ViewerSession> ViewerUnderTest::session() {
  return *block_on(viewer::get_viewer(registry, id));
}

std::uint32_t frame_number(const std::vector<std::uint8_t>& frame) {
  return viewer::read_frame_header(frame)->frame_number;
}

// The wait for a first frame lies outside the period, and that frame is not counted. With a period
// of 1000 ms and new frames at 100 and 450 ms, the gaps are 100, 350 and, up to the end, 550:
// frames is 2, frozen 900 ms and longest 550 ms.
Picture watch(ViewerUnderTest& v, std::chrono::milliseconds period) {
  Picture p;
  const auto first = v.frame_after(0);
  std::uint32_t last = first.empty() ? 0 : frame_number(first);
  auto t0 = Clock::now(), end = t0 + period, previous = t0;
  for (auto now = t0; now < end; now = Clock::now()) {
    auto f = v.next_frame(last);
    now = Clock::now();
    // An empty poll before the end is simply repeated. One at the end goes on, so that the still
    // time since the last frame counts as a gap too.
    if (f.empty() && now < end) continue;
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(now, end) - previous);
    if (gap > 200ms) p.frozen += gap;
    p.longest = std::max(p.longest, gap);
    if (f.empty()) break;
    previous = now;
    last = frame_number(f);
    ++p.frames;
  }
  return p;
}

}  // namespace kiv::test
