// The updater's four shell commands under the application's one permission set: granted to the main window
// and every "session-" window of the application's own pages, refused to any other window or page. The shell
// runs this check before a call reaches any plug-in.
#include <gtest/gtest.h>

#include "agent/app_context.hpp"
#include "updater/plugin.hpp"
#include "updater/minisign.hpp"

namespace kiv::updater {
namespace {

TEST(UpdaterGrants, OnlyTheMainAndSessionWindowsOfOwnPagesMayCallTheUpdater) {
  const auto ctx = agent::build_app_context();
  struct Case {
    const char* label;
    bool own_page;
    bool allowed;
  };
  const Case cases[] = {
      {"main", true, true},         {"session-17", true, true}, {"session-", true, true},    {"main", false, false},
      {"session-17", false, false}, {"other", true, false},     {"xsession-1", true, false}, {"", true, false},
      {"main-2", true, false}};
  for (const char* cmd : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                          "plugin:updater|download_and_install"})
    for (const auto& c : cases)
      EXPECT_EQ(shell::shell_command_allowed(ctx.permissions, cmd, c.label, c.own_page), c.allowed)
          << cmd << " from `" << c.label << "` own page " << c.own_page;
  EXPECT_FALSE(shell::shell_command_allowed(ctx.permissions, "plugin:updater|other", "main", true));
  EXPECT_TRUE(shell::shell_command_allowed(ctx.permissions, "plugin:process|restart", "main", true));
  EXPECT_FALSE(shell::shell_command_allowed(ctx.permissions, "plugin:process|exit", "main", true));
}

TEST(UpdaterGrants, TheContextCarriesOneHttpsFeedAndAMinisignKey) {
  const auto ctx = agent::build_app_context();
  auto s = settings_from_plugins(ctx.settings.plugins);
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(s.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(s.endpoints[0].ends_with("/releases/latest/download/latest.json"));
  EXPECT_GE(s.pubkey.size(), 148u);
  EXPECT_LE(s.pubkey.size(), 152u);
  EXPECT_TRUE(parse_public_key_setting(s.pubkey)) << parse_public_key_setting(s.pubkey).error().text();
}

}  // namespace
}  // namespace kiv::updater
