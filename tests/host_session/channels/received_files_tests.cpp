#include "host_session/received_files.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::host_session;
namespace fs = std::filesystem;

TEST(FileTransferNames, FolderRule) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  {
    test::ScopedEnv env;
    env.set("USERPROFILE", "").set("HOME", "/somewhere");
    EXPECT_EQ(received_files_folder(), fs::path("Downloads") / "KivConnect");
  }
  {
    test::ScopedEnv env;
    env.unset("USERPROFILE").set("HOME", "/home/u");
    EXPECT_EQ(received_files_folder(), fs::path("/home/u/Downloads/KivConnect"));
  }
  test::ScopedEnv env;
  env.unset("USERPROFILE").unset("HOME");
  EXPECT_EQ(received_files_folder(), fs::path("./KivConnectDownloads"));
  auto saved = save_received_file("x.bin", "abc");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(test::read_file(dir.path() / "KivConnectDownloads" / "x.bin"), "abc");
}
