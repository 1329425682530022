#include "agent/app_context.hpp"

#include <cmath>

#include "kiv/build_config.hpp"

// Generated at build time from the web UI's build output.
const kiv::shell::AssetTable& kiv_ui_asset_table();

namespace kiv::agent {

namespace {

// The 32x32 logo: a rounded square in the product's blue-to-green gradient with a white "K".
shell::WindowIcon make_icon() {
  shell::WindowIcon icon;
  icon.width = 32;
  icon.height = 32;
  icon.rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      // Rounded corners of radius 7.
      double cx = std::clamp(x + 0.5, 7.0, 25.0), cy = std::clamp(y + 0.5, 7.0, 25.0);
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      double alpha = std::clamp(7.5 - d, 0.0, 1.0);
      double t = (x + y) / 62.0;
      std::uint8_t r = static_cast<std::uint8_t>(0x1d + t * (0x12 - 0x1d));
      std::uint8_t g = static_cast<std::uint8_t>(0x63 + t * (0x98 - 0x63));
      std::uint8_t b = static_cast<std::uint8_t>(0xff + t * (0x5f - 0xff));
      // The letter: a stem and two arms.
      bool stem = x >= 9 && x <= 12 && y >= 7 && y <= 24;
      int arm = y - 16;
      bool up = arm <= 0 && std::abs((x - 12) - (-arm)) <= 2 && x <= 23 && x >= 12;
      bool down = arm >= 0 && std::abs((x - 12) - arm) <= 2 && x <= 23 && x >= 12;
      if (stem || up || down) r = g = b = 0xff;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = static_cast<std::uint8_t>(alpha * 255);
    }
  }
  return icon;
}

}  // namespace

std::vector<std::string> granted_shell_commands() {
  return {
      // application information
      "plugin:app|version",
      "plugin:app|name",
      "plugin:app|identifier",
      // application events
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:event|emit",
      "plugin:event|emit_to",
      // window queries of the default grants
      "plugin:window|get_all_windows",
      "plugin:window|inner_size",
      "plugin:window|is_fullscreen",
      "plugin:window|title",
      // the six window operations beyond the defaults
      "plugin:window|close",
      "plugin:window|destroy",
      "plugin:window|set_focus",
      "plugin:window|set_fullscreen",
      "plugin:window|show",
      "plugin:window|unminimize",
      // creating a web-view window
      "plugin:webview|create_webview_window",
      // the user's clipboard text, for the calling window (the viewer's clipboard sync)
      "plugin:clipboard|read_text",
      "plugin:clipboard|write_text",
      "plugin:clipboard|watch_text",
      "plugin:clipboard|unwatch_text",
      // the updater
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:updater|download_and_install",
      // the restart (ending the application is not granted)
      "plugin:process|restart",
  };
}

shell::AppContext build_app_context() {
  shell::AppContext ctx;
  auto& s = ctx.settings;
  s.product_name = kProductName;
  s.version = build::kVersion;
  s.identifier = kAppIdentifier;
  s.dev_url = "http://localhost:1420/";
  s.frontend_dist = "../dist";

  shell::WindowSettings main;
  main.label = "main";
  main.page = "index.html";
  main.title = kProductName;
  main.width = 1000;
  main.height = 700;
  main.min_width = 720;
  main.min_height = 560;
  main.center = true;
  s.windows.push_back(main);

  s.bundle_icons = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
                    "icons/128x128@2x.png", "icons/icon.png",  "icons/icon.ico"};
  json::OJson updater = json::OJson::object();
  updater["endpoints"] = json::OJson::array({build::kUpdaterFeed});
  updater["pubkey"] = build::kUpdaterPubkey;
  updater["windows"] = json::OJson{{"installMode", "passive"}};
  s.plugins["updater"] = std::move(updater);
  // Decoded pictures for the page: large, and only the latest matters.
  s.frame_commands = {"viewer_next_frame", "call_next_video_frame"};

  ctx.package.name = kProductName;
  ctx.package.version = build::kVersion;
  ctx.package.major = build::kVersionMajor;
  ctx.package.minor = build::kVersionMinor;
  ctx.package.patch = build::kVersionPatch;
  ctx.package.authors = "Tadel Labs";
  ctx.package.description = "Kiv Connect Windows Remote Support Agent";
  ctx.package.executable = "kiv-desk-agent";

  ctx.default_icon = make_icon();
  ctx.assets = &kiv_ui_asset_table();
  ctx.permissions.windows = {"main", "session-*"};
  ctx.permissions.local_only = true;
  ctx.permissions.granted = granted_shell_commands();
  return ctx;
}

}  // namespace kiv::agent
