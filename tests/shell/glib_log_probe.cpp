// Test program: sets logging up with the GLib bridge, then logs one GLib message per argument
// "<domain>:<level>:<text>" (domain "-" for none; level warning, message, critical or debug).
#include <glib.h>

#include <string>

#include "app_log/app_log.hpp"
#include "shell/glib_log.hpp"

int main(int argc, char** argv) {
  kiv::log::setup_logging();
  kiv::shell::install_glib_log_bridge();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto c1 = a.find(':'), c2 = a.find(':', c1 + 1);
    std::string domain = a.substr(0, c1), level = a.substr(c1 + 1, c2 - c1 - 1), text = a.substr(c2 + 1);
    GLogLevelFlags l = level == "warning"    ? G_LOG_LEVEL_WARNING
                       : level == "message"  ? G_LOG_LEVEL_MESSAGE
                       : level == "critical" ? G_LOG_LEVEL_CRITICAL
                                             : G_LOG_LEVEL_DEBUG;
    g_log(domain == "-" ? nullptr : domain.c_str(), l, "%s", text.c_str());
  }
  return 0;
}
