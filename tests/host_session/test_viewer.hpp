#pragma once
// The technician's side of a host session for the tests: the viewer's envelope (it seals with the
// viewer-to-host keys and opens with the host-to-viewer ones), and a real WebRTC viewer peer that answers the
// host's offer, takes the four channels the host opens, decodes the H.264 track with OpenH264 and asks for key
// frames over RTCP.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_connection.hpp"
#include "session_crypto/session_keys.hpp"
#include "support/impaired_link.hpp"

namespace kiv::test {

// Peer tests run inside a network namespace of their own with a veth pair (the ICE filter refuses loopback):
// outside, run_in_netns makes it (NetNamespace), runs this one test in it and reports; inside, in_netns() is true.
bool in_netns();
void run_in_netns(const std::string& test_name);
// Inside: the agent's log goes to a file of the test's own; read_test_log gives its text so far.
void setup_test_logging();
std::string read_test_log();

std::string base64_encode(std::string_view bytes);

class ViewerCrypto {
 public:
  ViewerCrypto(std::string_view session_id, std::string_view token);
  // The next envelope on `label` (counters from 1).
  std::string seal(std::string_view label, std::string_view text);
  // An envelope with a counter of the caller's choice.
  std::string seal_with_counter(std::string_view label, std::string_view text, std::uint64_t counter);
  // Nullopt when the envelope fails a check or replays a counter.
  std::optional<std::string> open(std::string_view label, std::string_view envelope);

 private:
  session_crypto::Key32 send_key_, send_mac_, recv_key_, recv_mac_;
  std::map<std::string, std::uint64_t, std::less<>> sent_, received_;
};

class TestViewer {
 public:
  TestViewer(std::string session_id, std::string token, std::vector<rtc::IceServerConfig> servers = {},
             bool relay_only = false);
  ~TestViewer();

  std::shared_ptr<rtc::PeerConnection> pc;
  ViewerCrypto crypto;

  // Applies the host's offer and makes the answer (set as the local description).
  Result<rtc::SessionDescription> answer(const std::string& offer_sdp);
  // The viewer's local candidates so far, and the number taken by earlier calls.
  std::vector<rtc::IceCandidateInit> take_candidates();

  // Labels of the channels the host opened, in the order they were announced.
  std::vector<std::string> labels();
  // The labels ordered by SCTP stream id, which follows the order the host created them in.
  std::vector<std::string> labels_by_stream_id();
  bool wait_open(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool channel_closed(const std::string& label);
  // Opened texts received on a label; raw texts (as they came) too.
  std::vector<std::string> received(const std::string& label);
  std::vector<std::string> received_raw(const std::string& label);
  // Waits for an opened text on the label for which `pred` holds, and returns it.
  std::optional<std::string> wait_message(const std::string& label, const std::function<bool(const std::string&)>& pred,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Result<void> send(const std::string& label, const std::string& text);      // sealed
  Result<void> send_raw(const std::string& label, const std::string& text);  // as it stands
  void close_channel(const std::string& label);

  // Video.
  int decoded_frames() const { return decoded_.load(); }
  int idr_frames() const { return idrs_.load(); }
  int width() const { return width_.load(); }
  int height() const { return height_.load(); }
  std::string track_mime();
  Result<void> request_keyframe();
  void close();

 private:
  void on_channel(std::shared_ptr<rtc::DataChannel> ch);
  void on_track(std::shared_ptr<rtc::RemoteTrack> t);
  void decode_loop(std::shared_ptr<rtc::RemoteTrack> t);

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> labels_;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels_;
  std::map<std::string, bool> open_, closed_;
  std::map<std::string, std::vector<std::string>> texts_, raw_;
  std::vector<rtc::IceCandidateInit> candidates_;
  std::shared_ptr<rtc::RemoteTrack> track_;
  std::thread decoder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> decoded_{0}, idrs_{0}, width_{0}, height_{0};
};

// "42[name,data]" frames of the agent's outbound queue, read back as (name, data).
struct SentEvent {
  std::string name;
  nlohmann::json data;
};
std::optional<SentEvent> parse_event_frame(const std::string& frame);

}  // namespace kiv::test
