#pragma once
// The application context: the fixed description of the application the shell opens.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/strict_json.hpp"
#include "shell/assets.hpp"

namespace kiv::shell {

struct WindowSettings {
  std::string label;
  std::string page;  // a page of the asset table, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  // False: the page is painted without compositing layers. With no GPU those are composited in a software
  // rasteriser and read back on every change, which a page redrawing a full-size picture many times a second pays
  // for on each frame; it also takes WebGL from the page.
  bool compositing = true;
};

struct SecuritySettings {
  std::string csp;      // empty: no content-security policy
  std::string dev_csp;  // empty: none in development either
  bool freeze_prototype = false;
  bool asset_protocol = false;  // no protocol serving local files to the pages
};

struct PackageDescription {
  std::string name;
  std::string version;
  unsigned major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string executable;
};

struct WindowIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top
};

// Which of the shell's own commands the pages of which windows may call.
struct WindowPermissions {
  std::vector<std::string> windows;  // label patterns; "*" matches any run of characters
  bool local_only = true;            // pages served by the application itself only
  std::vector<std::string> granted;  // shell command names, "plugin:<area>|<command>"
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<WindowSettings> windows;
  std::vector<std::string> bundle_icons;
  json::OJson plugins = json::OJson::object();
  SecuritySettings security;
  // The folder of the program's web-process extensions; empty: "web-extensions" in the resource folder.
  std::string web_extensions_dir;
  // Commands whose raw-byte replies are frames where the latest wins: large ones travel through the frame
  // ring of the web-process extension, and one is dropped (an empty reply) when the page holds every slot.
  std::vector<std::string> frame_commands;
};

struct AppContext {
  AppSettings settings;
  PackageDescription package;
  WindowIcon default_icon;
  const AssetTable* assets = nullptr;
  WindowPermissions permissions;
};

// True when `label` matches the pattern, where "*" stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);
// The permission check for a shell command called by a page.
bool shell_command_allowed(const WindowPermissions& p, std::string_view command, std::string_view label,
                           bool own_origin);

}  // namespace kiv::shell
