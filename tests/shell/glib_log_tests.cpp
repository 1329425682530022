// GLib's messages reach the program's log under the targets of the libraries that wrote them, behind the
// default filter (warnings and worse of GLib, GTK and WebKit; libnice as an ICE warning).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.hpp"

namespace kiv::test {
namespace {

TEST(GlibLogBridge, MessagesArriveUnderTheirLibrariesTargets) {
  TempDir home;
  struct Case {
    const char* arg;
    const char* line;  // expected in the log; nullptr: filtered out
    const char* text;
  };
  const Case cases[] = {
      {"-:warning:glib warning 7", " WARN glib: glib warning 7", nullptr},
      {"GLib-GIO:warning:gio says", " WARN glib: gio says", nullptr},
      {"-:message:glib message", nullptr, "glib message"},
      {"Gtk:warning:gtk says hi", " WARN gtk::Gtk: gtk says hi", nullptr},
      {"Gdk:critical:gdk fails", "ERROR gtk::Gdk: gdk fails", nullptr},
      {"Gtk:message:gtk chatter", nullptr, "gtk chatter"},
      {"WebKit:warning:webkit says", " WARN webkit::WebKit: webkit says", nullptr},
      {"libsoup:warning:soup says", " WARN webkit::libsoup: soup says", nullptr},
      {"libnice:warning:nice says", " WARN webrtc_ice::libnice: nice says", nullptr},
      {"libnice:debug:nice chatter", nullptr, "nice chatter"},
      {"Other:warning:other says", " WARN glib::Other: other says", nullptr},
  };
  std::vector<std::string> argv{std::getenv("KIV_GLIB_LOG_PROBE")};
  for (const auto& c : cases) argv.push_back(c.arg);
  auto r = run_process(argv, {{"HOME", home.path().string()},
                              {"LOCALAPPDATA", std::nullopt},
                              {"XDG_STATE_HOME", std::nullopt},
                              {"NO_COLOR", "1"},
                              {"KIV_LOG", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto log = read_file(home / ".local/state/KivZuvu/logs/kiv-connect.log");
  for (const auto& c : cases) {
    if (c.line)
      EXPECT_NE(log.find(c.line), std::string::npos) << c.arg << "\n" << log;
    else
      EXPECT_EQ(log.find(c.text), std::string::npos) << c.arg << "\n" << log;
  }
  // Nothing goes to GLib's own writer on standard error.
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kiv::test
