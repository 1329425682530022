// Frame replies through the web-process extension and its sealed ring, in the real shell and web view under
// Xvfb: byte-exact 1080p packets, larger slots for larger frames, a dropped frame while the page holds every
// slot, the path coming back after the web process is killed, and the scheme when there is no usable extension.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell_harness.hpp"

namespace kiv::test {
namespace {

constexpr std::size_t k1080pPacket = 16 + 1920 * 1080 + 2 * 960 * 540;

std::string all_of(const HostRun& r) { return r.out + r.err; }

// What the frame commands answer to calls that are not frames, the same through the extension and the scheme.
json::Json frame_command_answers() {
  return json::parse(R"([{"err":"viewer v1 not found"},)"
                     R"({"err":"bad frame_packet"},{"ok":{"bytes":0}}])")
      .value();
}

TEST(FramePath, PacketsOf1080pArriveByteExactThroughTheRing) {
  auto r = run_shell_host("index.html?cases=ring");
  auto k = r.report("ring");
  ASSERT_TRUE(k.is_object()) << all_of(r);
  EXPECT_EQ(k["first"]["viaRing"], true) << json::dump(k);
  EXPECT_EQ(k["first"]["exact"], true);
  EXPECT_EQ(k["exact"], true);
  // Ten 1080p packets, one of 1281x721 and three concurrent 720p ones; the 256-byte reply over the scheme.
  EXPECT_EQ(k["ringReplies"], 14);
  EXPECT_EQ(k["schemeReplies"], 1);
  EXPECT_EQ(k["smallOk"], true);
  EXPECT_EQ(k["calledThroughExtension"], true);
  EXPECT_EQ(json::dump(k["errors"]), json::dump(frame_command_answers()));
  EXPECT_EQ(k["stillOk"], true);
  EXPECT_NE(all_of(r).find("sent a malformed frame call"), std::string::npos);
  EXPECT_NE(all_of(r).find("sent a malformed frame ack"), std::string::npos);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(FramePath, ALargerFrameGetsLargerSlots) {
  auto r = run_shell_host("index.html?cases=ring_grow");
  auto k = r.report("ring_grow");
  ASSERT_TRUE(k.is_object()) << all_of(r);
  EXPECT_EQ(k["first"]["viaRing"], true);
  EXPECT_EQ(k["firstBigViaRing"], false);
  EXPECT_EQ(k["laterViaRing"], true);
  EXPECT_EQ(k["allExact"], true);
  EXPECT_GE(k["inline"].get<int>(), 1);
}

TEST(FramePath, AFrameIsDroppedWhileThePageHoldsEverySlot) {
  auto r = run_shell_host("index.html?cases=ring_drop");
  auto k = r.report("ring_drop");
  ASSERT_TRUE(k.is_object()) << all_of(r);
  ASSERT_EQ(k["got"].size(), 4u) << json::dump(k);
  // The slots are taken one by one (an ack of the earlier frame may still be on its way), then the next
  // frame is dropped: an empty reply, as when no new frame came.
  std::size_t delivered = 0;
  for (auto& g : k["got"]) {
    if (g.get<std::size_t>() == 0) continue;
    EXPECT_EQ(g.get<std::size_t>(), k1080pPacket);
    ++delivered;
  }
  EXPECT_GE(delivered, 2u);
  EXPECT_LE(delivered, 3u);
  EXPECT_EQ(k["got"][3], 0);
  EXPECT_EQ(k["held"], delivered);
  EXPECT_EQ(k["again"], true);
  EXPECT_EQ(k["againViaRing"], true);
}

TEST(FramePath, TheRingComesBackAfterTheWebProcessIsKilled) {
  auto r = run_shell_host("index.html?cases=ring_crash");
  auto before = r.report("ring_load_1");
  auto after = r.report("ring_load_2");
  ASSERT_TRUE(before.is_object()) << all_of(r);
  EXPECT_EQ(before["viaRing"], true);
  EXPECT_EQ(before["exact"], true);
  EXPECT_FALSE(r.has_line("KILLED-WEB-PROCESSES 0")) << r.out;
  ASSERT_TRUE(after.is_object()) << all_of(r);
  EXPECT_EQ(after["viaRing"], true);
  EXPECT_EQ(after["exact"], true);
  EXPECT_NE(all_of(r).find("loading the page again"), std::string::npos);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(FramePath, WithoutAUsableExtensionFramesTravelOverTheScheme) {
  TempDir dirs;
  fs::create_directory(dirs / "empty");
  // The real extension, but in a folder any user may write to: not loaded.
  fs::create_directory(dirs / "open");
  fs::copy_file(fs::path(KIV_WEB_EXTENSIONS_DIR) / "libkiv-frames.so", dirs / "open" / "libkiv-frames.so");
  ::chmod((dirs / "open").c_str(), 0777);
  struct Case {
    std::string name;
    fs::path dir;
    std::string log;
  };
  for (const auto& c : std::vector<Case>{{"no extension", dirs / "empty", "did not take the frame ring"},
                                         {"no folder", dirs / "missing", "not loading web-process extensions"},
                                         {"open folder", dirs / "open", "may be changed by other users"}}) {
    auto r = run_shell_host("index.html?cases=fallback", {{"KIV_TEST_EXTENSIONS_DIR", c.dir.string()}});
    auto k = r.report("fallback");
    ASSERT_TRUE(k.is_object()) << c.name << all_of(r);
    EXPECT_EQ(k["exact"], true) << c.name;
    EXPECT_EQ(k["ring"], 0) << c.name;
    EXPECT_EQ(k["scheme"], 6) << c.name;  // and the empty reply
    EXPECT_EQ(json::dump(k["errors"]), json::dump(frame_command_answers())) << c.name;
    EXPECT_NE(all_of(r).find(c.log), std::string::npos) << c.name << all_of(r);
  }
}

}  // namespace
}  // namespace kiv::test
