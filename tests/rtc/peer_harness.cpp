/*
 * Runs a gtest body again in a child process inside a private network namespace, and gives tests
 * the means to connect two peers and feed them H.264. Outside the child, in_netns is false and
 * run_in_netns starts this same binary again with the environment variable that makes it true.
 * Inside, negotiate drives offer and answer while two Trickle objects pass candidates across on
 * the stack's schedule. TestH264 produces access units for a sender, and h264_payload_nal tells a
 * receiver what arrived.
 */
#include "peer_harness.hpp"

#include <unistd.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_log/app_log.hpp"
#include "support/test_support.hpp"

namespace kiv::rtc::test_peers {

// Tests for presence alone: the variable counts even when its value is empty.
bool in_netns() { return std::getenv("KIV_RTC_NETNS") != nullptr; }

namespace {
void sh(const std::vector<std::string>& argv) {
  auto r = kiv::test::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}
}  // namespace

void run_in_netns(const std::string& test_name, bool with_veth) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  std::string ns = "kivrtc" + std::to_string(getpid());
  // Clears a namespace left by an earlier process with the same pid, which would make the add
  // fail. Its result is ignored because normally there is nothing to delete.
  kiv::test::run_process({"ip", "netns", "del", ns});
  sh({"ip", "netns", "add", ns});
  // A destructor does the removal, so the namespace also goes when a failed assertion or a skip
  // returns early from this function.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { kiv::test::run_process({"ip", "netns", "del", ns}); }
  } cleanup{ns};
  sh({"ip", "-n", ns, "link", "set", "lo", "up"});
  if (with_veth) {
    // Interface names that the ICE filter keeps ("veth..." would be skipped).
    sh({"ip", "-n", ns, "link", "add", "kiva", "type", "veth", "peer", "name", "kivb"});
    sh({"ip", "-n", ns, "addr", "add", std::string(kAddressA) + "/24", "dev", "kiva"});
    sh({"ip", "-n", ns, "addr", "add", std::string(kAddressB) + "/24", "dev", "kivb"});
    for (const char* dev : {"kiva", "kivb"}) sh({"ip", "-n", ns, "link", "set", dev, "up"});
  }
  // readlink does not terminate its result. The zeroed buffer and the byte held back by sizeof - 1
  // keep it a valid C string.
  char self[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // The variable makes in_netns true in the child, so the test runs its body there instead of
  // starting yet another child. The filter limits the child to that one test.
  auto r =
      kiv::test::run_process({"ip", "netns", "exec", ns, "env", "KIV_RTC_NETNS=1", self, "--gtest_filter=" + test_name},
                             {}, {}, std::chrono::seconds(90));
  EXPECT_EQ(r.exit_code, 0) << "child output:\n" << r.out << "\n" << r.err;
  if (r.out.find("[  SKIPPED ]") != std::string::npos && r.out.find("[  PASSED  ]") == std::string::npos)
    GTEST_SKIP() << r.out;
}

// The static initializer runs once per process, so repeated calls return the same path. The
// environment is set before setup_logging so that it is in place when logging starts, and the pid
// keeps parallel processes apart.
std::string setup_test_logging() {
  static std::string path = [] {
    auto dir = std::filesystem::temp_directory_path() / ("kiv-rtc-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    log::setup_logging();
    return log::log_file_path().string();
  }();
  return path;
}

// Reads the file afresh on each call, so later calls see later lines. A file that can't be opened
// gives an empty string.
std::string read_log() {
  std::ifstream f(setup_test_logging());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Called from the sending peer's candidate callback. Before open the candidate waits in held_,
// because add_ice_candidate fails while the receiver has no remote description.
void Trickle::add(IceCandidateInit c) {
  {
    std::lock_guard lk(m_);
    if (!ready_) {
      held_.push_back(std::move(c));
      return;
    }
  }
  runtime::spawn(to_->add_ice_candidate(std::move(c)));
}

void Trickle::open() {
  std::vector<IceCandidateInit> held;
  {
    // Setting the flag and taking the queue under one lock means that a concurrent add either
    // lands in this batch or sees ready_ and sends directly. No candidate is stranded or sent
    // twice.
    std::lock_guard lk(m_);
    ready_ = true;
    held.swap(held_);
  }
  for (auto& c : held) runtime::spawn(to_->add_ice_candidate(std::move(c)));
}

Result<void> negotiate(const std::shared_ptr<PeerConnection>& a, const std::shared_ptr<PeerConnection>& b,
                       std::function<void()> after_remote_offer) {
  auto to_b = std::make_shared<Trickle>(b);
  auto to_a = std::make_shared<Trickle>(a);
  // Both callbacks are set before the first set_local_description, which starts candidate
  // gathering, so early candidates are not missed.
  a->on_ice_candidate([to_b](std::optional<IceCandidateInit> c) {
    if (c) to_b->add(std::move(*c));
  });
  b->on_ice_candidate([to_a](std::optional<IceCandidateInit> c) {
    if (c) to_a->add(std::move(*c));
  });
  auto offer = run(a->create_offer());
  if (!offer) return offer.error();
  if (auto r = run(a->set_local_description(*offer)); !r) return r;
  if (auto r = run(b->set_remote_description(*offer)); !r) return r;
  // b now has its remote description, so what a gathered so far can go over. The other direction
  // stays held until a has the answer.
  to_b->open();
  // Tracks added here are still in time for create_answer, so they become part of the answer.
  if (after_remote_offer) after_remote_offer();
  auto answer = run(b->create_answer());
  if (!answer) return answer.error();
  if (auto r = run(b->set_local_description(*answer)); !r) return r;
  if (auto r = run(a->set_remote_description(*answer)); !r) return r;
  to_a->open();
  return ok();
}

// Keeps the encoder's types out of the header. The counter n numbers the frames and drives both
// the picture and its timestamp.
struct TestH264::Impl {
  ISVCEncoder* enc = nullptr;
  int w, h, n = 0;
  std::vector<std::uint8_t> yuv;
};

TestH264::TestH264(int width, int height) : impl_(std::make_unique<Impl>()) {
  impl_->w = width;
  impl_->h = height;
  // I420 takes one and a half bytes per pixel: 160x120 needs 19200 for Y and 4800 each for U and
  // V, 28800 in all. Width and height should be even, since the chroma planes are halved.
  impl_->yuv.resize(static_cast<std::size_t>(width * height * 3 / 2));
  WelsCreateSVCEncoder(&impl_->enc);
  SEncParamExt p;
  impl_->enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = 300000;
  p.iMaxBitrate = 600000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30;
  // With frame skipping on, rate control could drop a frame and leave the caller without data.
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;  // only the first frame and forced ones are IDR
  p.iSpatialLayerNum = 1;
  p.iMultipleThreadIdc = 1;
  // The single spatial layer repeats the picture's size, rate and bitrates, because the encoder
  // takes them per layer as well.
  p.sSpatialLayers[0].iVideoWidth = width;
  p.sSpatialLayers[0].iVideoHeight = height;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = 300000;
  p.sSpatialLayers[0].iMaxSpatialBitrate = 600000;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  impl_->enc->InitializeExt(&p);
}

TestH264::~TestH264() {
  impl_->enc->Uninitialize();
  WelsDestroySVCEncoder(impl_->enc);
}

std::vector<std::uint8_t> TestH264::encode(bool force_idr) {
  auto& i = *impl_;
  int n = i.n++;
  // A diagonal gradient that shifts by 3 per frame, wrapping at 256: pixel (10, 20) is 30 in frame
  // 0 and 33 in frame 1. The change gives the encoder something to code each time.
  for (int y = 0; y < i.h; ++y)
    for (int x = 0; x < i.w; ++x)
      i.yuv[static_cast<std::size_t>(y * i.w + x)] = static_cast<std::uint8_t>(x + y + n * 3);
  std::fill(i.yuv.begin() + i.w * i.h, i.yuv.end(), static_cast<std::uint8_t>(128 + (n % 40)));
  if (force_idr) i.enc->ForceIntraFrame(true);
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = i.w;
  pic.iPicHeight = i.h;
  pic.iStride[0] = i.w;
  pic.iStride[1] = pic.iStride[2] = i.w / 2;
  // The planes lie back to back. At 160x120, U starts at byte 19200 and V at 24000.
  pic.pData[0] = i.yuv.data();
  pic.pData[1] = i.yuv.data() + i.w * i.h;
  pic.pData[2] = pic.pData[1] + i.w * i.h / 4;
  // Milliseconds, at about 30 frames per second.
  pic.uiTimeStamp = n * 33;
  SFrameBSInfo info{};
  std::vector<std::uint8_t> out;
  // A failed encode gives an empty vector, which callers must check before writing a sample.
  if (i.enc->EncodeFrame(&pic, &info) != cmResultSuccess) return out;
  // A layer's NAL units are contiguous in pBsBuf, start codes included, so their summed lengths
  // give the bytes to copy: 12, 8 and 500 mean 520.
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    int size = 0;
    for (int k = 0; k < layer.iNalCount; ++k) size += layer.pNalLengthInByte[k];
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return out;
}

// The low five bits of the first byte are the NAL type. A FU-A whose second byte is 0x85 has the
// start bit set and gives 5; with 0x05 it is a later fragment and gives -1. In a STAP-A, bytes 1
// and 2 hold the first unit's size, so its header is byte 3.
int h264_payload_nal(const std::vector<std::uint8_t>& p) {
  if (p.empty()) return -1;
  int t = p[0] & 0x1f;
  if (t == 28 && p.size() > 1) return (p[1] & 0x80) ? (p[1] & 0x1f) : -1;  // FU-A: only its start counts
  if (t == 24 && p.size() > 3) return p[3] & 0x1f;                         // STAP-A: the first unit
  return t;
}

}  // namespace kiv::rtc::test_peers
