// The speed test in the real window: the shell's test host shows the product's UI under Xvfb, clicks of the
// X pointer open the speed test screen and start it, the program's own command measures the HTTPS stand-in on
// loopback (a test CA made here), and the screen shows the result with the server that answered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "peers/tool_services.hpp"
#include "support/screen.hpp"

namespace kiv::test {
namespace {

using J = nlohmann::json;
constexpr int kW = 1280, kH = 800;

// The last "WATCH <json>" line of the host: where the watched elements are and what they show.
J watched(const fs::path& log) {
  if (!fs::exists(log)) return J::object();
  std::istringstream in(read_file(log));
  std::string line, last;
  while (std::getline(in, line))
    if (line.rfind("WATCH ", 0) == 0) last = line.substr(6);
  if (last.empty()) return J::object();
  auto j = J::parse(last, nullptr, false);
  return j.is_discarded() ? J::object() : j;
}

// The first number of a text such as "12.5 Mbps" (a decimal comma read as a point).
std::optional<double> number_in(std::string text) {
  for (auto& c : text)
    if (c == ',') c = '.';
  auto at = text.find_first_of("0123456789");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at, nullptr);
}

TEST(SpeedTestWindow, TheUsersStartMeasuresTheStandInAndTheScreenShowsTheResult) {
  TempDir dir;
  auto pki = make_test_pki(dir.path(), "speed", "127.0.0.1");
  ToolServices services(pki.server);
  // Paced replies, and the headers that name the server.
  services.config({{"speed",
                    {{"status", 200},
                     {"headers",
                      {{"cf-meta-city", "Testville"},
                       {"cf-meta-country", "TV"},
                       {"cf-meta-colo", "TST"},
                       {"cf-meta-asn", "64500"},
                       {"cf-meta-ip", "192.0.2.9"}}},
                     {"pingDelayMs", 0},
                     {"downBytesPerSec", 1'000'000},
                     {"downMode", "ok"},
                     {"upBytesPerSec", 0},
                     {"upMode", "ok"}}}});
  services.reset();

  Xvfb x("1280x800x24");
  const char* host_exe = std::getenv("KIV_SHELL_TEST_HOST");
  ASSERT_TRUE(host_exe);
  const fs::path log = dir / "host.log";
  Child host({host_exe},
             {{"DISPLAY", x.display()},
              {"HOME", dir.path().string()},
              {"KIV_TEST_UI", "1"},
              {"KIV_TEST_PAGE", "index.html"},
              {"KIV_TEST_SIZE", "1100x780"},
              {"KIV_TEST_WATCH",
               "#tab-tools|#tools-group-network|#tool-speedtest|#speedtest-start|#speedtest-result|#speedtest-error|"
               "[data-result=ping]|[data-result=jitter]|[data-result=download]|[data-result=upload]|#speedtest-server"},
              {"KIV_TEST_SPEEDTEST_URL", services.base_url()},
              {"SSL_CERT_FILE", pki.ca_cert.string()},
              // The POSIX locale, which the page sees as the language "C".
              {"LANG", "C"},
              {"LC_ALL", "C"},
              {"NO_COLOR", "1"},
              {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
             log);
  auto out = [&] {
    if (!fs::exists(log)) return std::string();
    // Kept in the build tree beside the screenshot.
    fs::copy_file(log, binary_dir() / "tests/speedtest/speedtest-window-host.log",
                  fs::copy_options::overwrite_existing);
    return read_file(log);
  };
  // Only guards against a hang: the machine may be busy.
  const auto hang = std::chrono::seconds(60);

  // The window sits at the screen's top left corner (Xvfb runs no window manager), so a place in the page is a
  // place on the screen.
  auto click = [&](const std::string& sel) {
    J at;
    bool there = wait_until(
        [&] {
          auto w = watched(log);
          if (!w.contains(sel) || w[sel]["w"].get<int>() <= 0) return false;
          at = w[sel];
          return true;
        },
        hang);
    if (!there) return testing::AssertionFailure() << sel << " never appeared\n" << out();
    auto r = run_process(
        {"xdotool", "mousemove", std::to_string(at["x"].get<int>()), std::to_string(at["y"].get<int>()), "click", "1"},
        {{"DISPLAY", x.display()}});
    if (r.exit_code != 0) return testing::AssertionFailure() << r.err;
    return testing::AssertionSuccess();
  };
  ASSERT_TRUE(click("#tab-tools"));
  ASSERT_TRUE(click("#tools-group-network"));
  ASSERT_TRUE(click("#tool-speedtest"));
  ASSERT_TRUE(click("#speedtest-start"));

  // The run ends in the result card and the button to run it again.
  J w;
  ASSERT_TRUE(wait_until(
      [&] {
        w = watched(log);
        return w.contains("#speedtest-error") ||
               (w.contains("#speedtest-result") && w.contains("#speedtest-start") &&
                w["#speedtest-start"]["text"].get<std::string>().find("Run again") != std::string::npos);
      },
      std::chrono::seconds(180)))
      << w.dump() << "\n"
      << services.state().dump() << "\n"
      << out();
  ASSERT_FALSE(w.contains("#speedtest-error")) << w.dump() << "\n" << out() << services.state().dump();

  // The program's own test measured the stand-in: the twelve pings, downloads and uploads from its client.
  auto st = services.state();
  EXPECT_EQ(st["pings"], 12) << st.dump();
  EXPECT_GE(st["downloads"].get<int>(), 1) << st.dump();
  EXPECT_GT(st["downBytes"].get<double>(), 0) << st.dump();
  EXPECT_GE(st["uploads"].get<int>(), 1) << st.dump();
  EXPECT_EQ(st["userAgents"], J::array({"KivConnect-SpeedTest/1.0"})) << st.dump();

  // The screen shows the measured values and the server of the stand-in's headers.
  auto text = [&](const std::string& sel) { return w.contains(sel) ? w[sel]["text"].get<std::string>() : ""; };
  EXPECT_NE(text("[data-result=ping]").find(" ms"), std::string::npos) << w.dump();
  EXPECT_NE(text("[data-result=jitter]").find(" ms"), std::string::npos) << w.dump();
  for (const char* sel : {"[data-result=download]", "[data-result=upload]"}) {
    auto t = text(sel);
    EXPECT_NE(t.find(" Mbps"), std::string::npos) << sel << " " << t;
    auto v = number_in(t);
    ASSERT_TRUE(v) << sel << " " << t;
    EXPECT_GT(*v, 0.0) << sel << " " << t;
  }
  // Six downloads paced at 1 MB/s each: at most 48 Mbps, and a little for the pieces in flight.
  EXPECT_LE(number_in(text("[data-result=download]")).value_or(0), 52.0) << w.dump();
  EXPECT_EQ(text("#speedtest-server"),
            "Server: Testville, TV \xC2\xB7 data centre TST \xC2\xB7 AS64500 \xC2\xB7 your address 192.0.2.9");

  // And the result card is painted inside the window: its text is on the screen.
  const auto& card = w["#speedtest-result"];
  const int x0 = card["left"], y0 = card["top"], x1 = x0 + card["w"].get<int>(), y1 = y0 + card["h"].get<int>();
  ASSERT_TRUE(x0 >= 0 && y0 >= 0 && x1 <= 1100 && y1 <= 780) << card.dump();
  std::size_t dark = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        auto shot = grab_screen(x.display(), kW, kH, dir.path(), binary_dir() / "tests/speedtest/speedtest-window.png");
        if (!shot) return false;
        dark = 0;
        for (int yy = y0; yy < y1; ++yy)
          for (int xx = x0; xx < x1; ++xx) {
            auto c = shot->at(xx, yy);
            dark += ((c >> 16) & 0xff) < 0x60 && ((c >> 8) & 0xff) < 0x60 && (c & 0xff) < 0x80;
          }
        return dark > 300;
      },
      std::chrono::seconds(30)))
      << dark;
  EXPECT_TRUE(host.running()) << out();
  host.stop();
}

}  // namespace
}  // namespace kiv::test
