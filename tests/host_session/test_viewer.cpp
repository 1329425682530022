#include "test_viewer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app_log/app_log.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

using namespace std::chrono_literals;

// The variable is set by run_in_netns for its child, so the second run of the test goes on to the
// body instead of making another namespace.
bool in_netns() { return std::getenv("KIV_PEER_NETNS") != nullptr; }

void run_in_netns(const std::string& test_name) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  NetNamespace ns("kivhost" + std::to_string(getpid()));
  ASSERT_TRUE(ns.ok()) << ns.error();
  char self[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  auto r = ns.run({self, "--gtest_filter=" + test_name}, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << "child output:\n" << r.out << "\n" << r.err;
  if (r.exit_code == 0 && r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.out;
}

namespace {
std::filesystem::path& log_dir() {
  static std::filesystem::path p;
  return p;
}
}  // namespace

void setup_test_logging() {
  // The static initializer runs once per process, and later calls do nothing. The variables are
  // set before setup_logging so that it can see them, and the process id in the path keeps parent
  // and child logs apart.
  static bool done = [] {
    log_dir() = std::filesystem::temp_directory_path() / ("kiv-host-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(log_dir());
    setenv("LOCALAPPDATA", log_dir().c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    setenv("KIV_LOG", "debug,gstreamer=warn,webrtc_ice=warn,glib=warn", 1);
    log::setup_logging();
    return true;
  }();
  (void)done;
}

// Gives an empty string when the log can't be opened.
std::string read_test_log() {
  std::ifstream f(log::log_file_path());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each three bytes begun: 56 bytes need 19 groups, so 76 characters.
  // EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" returns
  // 3, has two pad characters and leaves 1 byte.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The first 32 of the 64 derived bytes encrypt and the last 32 authenticate.
void split_keys(const std::array<std::uint8_t, 64>& k, session_crypto::Key32& aes, session_crypto::Key32& mac) {
  std::memcpy(aes.data(), k.data(), 32);
  std::memcpy(mac.data(), k.data() + 32, 32);
}

}  // namespace

// Each direction has its own keys. The viewer sends with the viewer-to-host set and opens with the
// other, the mirror image of the host.
ViewerCrypto::ViewerCrypto(std::string_view id, std::string_view token) {
  split_keys(session_crypto::derive_channel_keys(id, token, session_crypto::kViewerToHost), send_key_, send_mac_);
  split_keys(session_crypto::derive_channel_keys(id, token, session_crypto::kHostToViewer), recv_key_, recv_mac_);
}

// Counters are kept per label and raised before use, so the first envelope carries 1. open starts
// from 0 and wants a larger value, so 0 would be refused.
std::string ViewerCrypto::seal(std::string_view label, std::string_view text) {
  auto it = sent_.find(label);
  if (it == sent_.end()) it = sent_.emplace(std::string(label), 0).first;
  return seal_with_counter(label, text, ++it->second);
}

// The bytes behind "R1." are an 8-byte big-endian counter, a 16-byte IV, the ciphertext and a
// 32-byte tag over label, counter, IV and ciphertext. Callers that pick the counter themselves can
// build repeats or gaps.
std::string ViewerCrypto::seal_with_counter(std::string_view label, std::string_view text, std::uint64_t counter) {
  session_crypto::Iv16 iv;
  // In CTR mode, using an IV twice under one key would repeat the keystream, so each envelope
  // draws a new one.
  RAND_bytes(iv.data(), 16);
  std::string ct = session_crypto::aes_256_ctr64(send_key_, iv, text);
  auto tag = session_crypto::session_message_mac(send_mac_, label, counter, iv, ct);
  std::string raw;
  for (int i = 7; i >= 0; --i) raw.push_back(static_cast<char>((counter >> (8 * i)) & 0xff));
  raw.append(reinterpret_cast<const char*>(iv.data()), 16);
  raw += ct;
  raw.append(reinterpret_cast<const char*>(tag.data()), 32);
  return "R1." + base64_encode(raw);
}

std::optional<std::string> ViewerCrypto::open(std::string_view label, std::string_view envelope) {
  if (!envelope.starts_with("R1.")) return std::nullopt;
  auto raw = base64_decode(envelope.substr(3));
  // 56 is the fixed part, 8 + 16 + 32, so an envelope of exactly that size holds an empty text.
  if (!raw || raw->size() < 56) return std::nullopt;
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i)
    counter = (counter << 8) | static_cast<unsigned char>((*raw)[static_cast<std::size_t>(i)]);
  session_crypto::Iv16 iv;
  std::memcpy(iv.data(), raw->data() + 8, 16);
  std::string ct = raw->substr(24, raw->size() - 56);
  // The tag is checked before the counter is looked at or stored; otherwise a forged envelope with
  // a huge counter could block the real ones that follow.
  auto tag = session_crypto::session_message_mac(recv_mac_, label, counter, iv, ct);
  if (CRYPTO_memcmp(tag.data(), raw->data() + raw->size() - 32, 32) != 0) return std::nullopt;
  // A new label starts at 0. Gaps are fine but going back is not: after 1 and 3, a 2 or another 3
  // is refused.
  auto& last = received_[std::string(label)];
  if (counter <= last) return std::nullopt;
  last = counter;
  return session_crypto::aes_256_ctr64(recv_key_, iv, ct);
}

TestViewer::TestViewer(std::string session_id, std::string token, std::vector<rtc::IceServerConfig> servers,
                       bool relay_only)
    : crypto(session_id, token) {
  rtc::PeerConfig cfg;
  cfg.ice_servers = rtc::to_rtc_ice_servers(servers);
  cfg.ice_transport_policy = relay_only ? rtc::IceTransportPolicy::Relay : rtc::IceTransportPolicy::All;
  cfg.name = "viewer";
  auto p = rtc::PeerConnection::create(std::move(cfg));
  if (!p) throw std::runtime_error(p.error().text());
  pc = *p;
  // The handlers are registered before answer sets any description, so early candidates, channels
  // and tracks are not missed.
  pc->on_ice_candidate([this](std::optional<rtc::IceCandidateInit> c) {
    if (!c) return;
    std::lock_guard lk(m_);
    candidates_.push_back(std::move(*c));
  });
  pc->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) { on_channel(std::move(ch)); });
  pc->on_track([this](std::shared_ptr<rtc::RemoteTrack> t) { on_track(std::move(t)); });
}

TestViewer::~TestViewer() { close(); }

// The decoder thread is stopped and joined before the peer closes; its reads time out after 200
// ms, which bounds the wait for the flag. Calling this again is harmless, and it does happen:
// TestSession closes the viewer and then the destructor does.
void TestViewer::close() {
  stop_ = true;
  if (decoder_.joinable()) decoder_.join();
  if (pc && !pc->is_closed()) {
    std::promise<void> done;
    auto f = done.get_future();
    // The task holds done by reference, so this function must not return before the wait below is
    // over.
    runtime::spawn([pc = pc, &done]() -> runtime::Task<void> {
      auto op = pc->close();
      co_await std::move(op);
      done.set_value();
    });
    f.wait();
  }
}

// The order is fixed: an answer can be created only from a remote offer, and it must then be set
// as the local description. Candidates found later are fetched with take_candidates.
Result<rtc::SessionDescription> TestViewer::answer(const std::string& offer_sdp) {
  auto set = test::block_on(pc->set_remote_description({"offer", offer_sdp}));
  if (!set) return set.error();
  auto ans = test::block_on(pc->create_answer());
  if (!ans) return ans.error();
  auto local = test::block_on(pc->set_local_description(*ans));
  if (!local) return local.error();
  return *ans;
}

std::vector<rtc::IceCandidateInit> TestViewer::take_candidates() {
  std::lock_guard lk(m_);
  auto out = std::move(candidates_);
  candidates_.clear();
  return out;
}

void TestViewer::on_channel(std::shared_ptr<rtc::DataChannel> ch) {
  std::string label = ch->label();
  {
    // The lock ends before set_handlers, whose callbacks take m_ themselves. The channel is stored
    // first, so whoever is woken by on_open can already send on it.
    std::lock_guard lk(m_);
    labels_.push_back(label);
    channels_[label] = ch;
  }
  ch->set_handlers({
      .on_open =
          [this, label] {
            std::lock_guard lk(m_);
            open_[label] = true;
            cv_.notify_all();
          },
      .on_message =
          [this, label](rtc::DataChannelMessage msg) {
            std::lock_guard lk(m_);
            // The raw form is kept even if the envelope does not open, which lets tests inspect
            // what was really on the wire. Opening happens under m_ because the crypto counters
            // are shared with send.
            raw_[label].push_back(msg.data);
            if (auto t = crypto.open(label, msg.data)) texts_[label].push_back(*t);
            cv_.notify_all();
          },
      .on_close =
          [this, label] {
            std::lock_guard lk(m_);
            closed_[label] = true;
            cv_.notify_all();
          },
  });
}

std::vector<std::string> TestViewer::labels() {
  std::lock_guard lk(m_);
  return labels_;
}

std::vector<std::string> TestViewer::labels_by_stream_id() {
  std::lock_guard lk(m_);
  std::vector<std::pair<int, std::string>> ids;
  // The id comes first in the pair, so the sort follows stream ids and not the order of
  // announcement.
  for (const auto& [label, ch] : channels_) ids.emplace_back(ch->id(), label);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> out;
  for (auto& [id, label] : ids) out.push_back(label);
  return out;
}

bool TestViewer::wait_open(const std::string& label, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return open_[label]; });
}

bool TestViewer::channel_closed(const std::string& label) {
  std::lock_guard lk(m_);
  return closed_[label];
}

std::vector<std::string> TestViewer::received(const std::string& label) {
  std::lock_guard lk(m_);
  return texts_[label];
}

std::vector<std::string> TestViewer::received_raw(const std::string& label) {
  std::lock_guard lk(m_);
  return raw_[label];
}

// Searches everything received so far, so a message that came before the call counts. Nothing is
// consumed: the same predicate finds the same first match again. It runs with m_ held and must not
// call back into the viewer. A timeout gives nullopt.
std::optional<std::string> TestViewer::wait_message(const std::string& label,
                                                    const std::function<bool(const std::string&)>& pred,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  std::optional<std::string> found;
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& t : texts_[label])
      if (pred(t)) {
        found = t;
        return true;
      }
    return false;
  });
  return found;
}

// Sealing is done under m_, which protects the counters; the send itself runs after the lock is
// released.
Result<void> TestViewer::send(const std::string& label, const std::string& text) {
  std::shared_ptr<rtc::DataChannel> ch;
  std::string env;
  {
    std::lock_guard lk(m_);
    ch = channels_[label];
    env = crypto.seal(label, text);
  }
  if (!ch) return Error("no channel " + label);
  return ch->send_text(env);
}

// Sends the text as it is, for callers that bring their own envelope or want none.
Result<void> TestViewer::send_raw(const std::string& label, const std::string& text) {
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard lk(m_);
    ch = channels_[label];
  }
  if (!ch) return Error("no channel " + label);
  return ch->send_text(text);
}

void TestViewer::close_channel(const std::string& label) {
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard lk(m_);
    ch = channels_[label];
  }
  if (ch) ch->close();
}

std::string TestViewer::track_mime() {
  std::lock_guard lk(m_);
  return track_ ? track_->mime_type() : std::string();
}

Result<void> TestViewer::request_keyframe() {
  std::shared_ptr<rtc::RemoteTrack> t;
  {
    std::lock_guard lk(m_);
    t = track_;
  }
  if (!t) return Error("no track");
  return t->request_keyframe();
}

// Only the first video track is used, which keeps decoder_ to a single thread; later tracks and
// audio are ignored.
void TestViewer::on_track(std::shared_ptr<rtc::RemoteTrack> t) {
  std::lock_guard lk(m_);
  if (track_ || t->kind() != rtc::MediaKind::Video) return;
  track_ = t;
  decoder_ = std::thread([this, t] { decode_loop(t); });
}

// Rebuilds H.264 access units from RTP payloads, puts a start code before each NAL unit and
// decodes when the marker bit ends the picture. au and au_idr describe the picture being gathered
// and are reset together.
void TestViewer::decode_loop(std::shared_ptr<rtc::RemoteTrack> t) {
  ISVCDecoder* dec = nullptr;
  WelsCreateDecoder(&dec);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  dec->Initialize(&p);
  std::vector<std::uint8_t> au;
  bool au_idr = false;
  static const std::uint8_t start[4] = {0, 0, 0, 1};
  auto add_nal = [&](const std::uint8_t* d, std::size_t n) {
    au.insert(au.end(), start, start + 4);
    au.insert(au.end(), d, d + n);
    // The low five bits of the first byte are the NAL type, and 5 is a slice of an IDR picture.
    if (n > 0 && (d[0] & 0x1f) == 5) au_idr = true;
  };
  while (!stop_) {
    auto r = t->read_rtp(200ms);
    if (std::holds_alternative<rtc::RemoteTrack::Ended>(r)) break;
    auto* pkt = std::get_if<rtc::RtpPacket>(&r);
    if (!pkt) continue;
    const auto& pl = pkt->payload;
    if (pl.empty()) continue;
    int type = pl[0] & 0x1f;
    if (type >= 1 && type <= 23) {
      add_nal(pl.data(), pl.size());
    } else if (type == 24) {
      // An aggregation packet: after its one header byte come units, each behind a two-byte
      // big-endian size, so 0x01 0x2c means 300 bytes. A size that runs past the payload ends the
      // loop.
      std::size_t i = 1;
      while (i + 2 <= pl.size()) {
        std::size_t n = (static_cast<std::size_t>(pl[i]) << 8) | pl[i + 1];
        i += 2;
        if (i + n > pl.size()) break;
        add_nal(pl.data() + i, n);
        i += n;
      }
    } else if (type == 28 && pl.size() > 2) {
      // A fragmented unit. The start bit marks the first piece, where the real header is rebuilt
      // from the top three bits of byte 0 and the type in byte 1: 0x7c and 0x85 give 0x65, type 5.
      // Later pieces add just their data, without a start code.
      if (pl[1] & 0x80) {
        std::uint8_t hdr = static_cast<std::uint8_t>((pl[0] & 0xe0) | (pl[1] & 0x1f));
        au.insert(au.end(), start, start + 4);
        au.push_back(hdr);
        if ((hdr & 0x1f) == 5) au_idr = true;
      }
      au.insert(au.end(), pl.begin() + 2, pl.end());
    }
    if (pkt->marker && !au.empty()) {
      std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
      SBufferInfo info{};
      auto rc = dec->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
      // Size and counts change only when a picture really came out, so idrs_ counts decoded key
      // frames and not merely received ones.
      if (rc == dsErrorFree && info.iBufferStatus == 1) {
        width_ = info.UsrData.sSystemBuffer.iWidth;
        height_ = info.UsrData.sSystemBuffer.iHeight;
        ++decoded_;
        if (au_idr) ++idrs_;
      }
      au.clear();
      au_idr = false;
    }
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
}

// Accepts a Socket.IO event such as 42["webrtc:offer",{...}] and returns its name and first
// argument, or a null value if there is none. Parsing runs with exceptions off, so broken JSON
// fails the array check and gives nullopt.
std::optional<SentEvent> parse_event_frame(const std::string& frame) {
  if (!frame.starts_with("42")) return std::nullopt;
  auto j = nlohmann::json::parse(frame.substr(2), nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].is_string()) return std::nullopt;
  return SentEvent{j[0].get<std::string>(), j.size() > 1 ? j[1] : nlohmann::json()};
}

}  // namespace kiv::test
