// GStreamer's debug messages in the program's log, under "gstreamer::<category>" and KIV_LOG's filter.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

using namespace kiv;

// Runs the probe program once for each filter and looks for its three messages in the log file. A
// separate process gives each row its own logging setup and GStreamer start.
TEST(GstreamerLog, MessagesArriveUnderTheirCategoryAndFollowTheFilter) {
  struct Case {
    std::optional<std::string> filter;
    bool warning, info, fixme;
  };
  const Case cases[] = {
      {std::nullopt, true, false, false},     {"gstreamer=info", true, true, false},
      {"gstreamer=debug", true, true, true},  {"gstreamer::kivprobe=error", false, false, false},
      {"gstreamer=off", false, false, false},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    auto r = test::run_process({std::getenv("KIV_GST_LOG_PROBE")},
                               {{"HOME", home.path().string()},
                                {"LOCALAPPDATA", std::nullopt},
                                {"XDG_STATE_HOME", std::nullopt},
                                {"NO_COLOR", "1"},
                                {"GST_DEBUG", std::nullopt},
                                {"KIV_LOG", c.filter}},
                               home.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto log = test::read_file(home.path() / ".local" / "state" / "KivZuvu" / "logs" / "kiv-connect.log");
    const std::string name = c.filter.value_or("(default)");
    EXPECT_EQ(log.find(" WARN gstreamer::kivprobe: gst warning 3") != std::string::npos, c.warning) << name << log;
    EXPECT_EQ(log.find(" INFO gstreamer::kivprobe: gst info") != std::string::npos, c.info) << name << log;
    EXPECT_EQ(log.find("DEBUG gstreamer::kivprobe: gst fixme") != std::string::npos, c.fixme) << name << log;
    // Nothing goes to GStreamer's own output on standard error.
    EXPECT_EQ(r.err.find("gst warning"), std::string::npos) << name << r.err;
  }
}
