// The build's module-order check (cmake/check_module_order.cmake) on small source trees written by the test:
// which includes and declared dependencies it lets through, which it refuses, and what it says about them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/test_support.hpp"

namespace kiv::test {
namespace {

// Modules in the shape of the real list: a nested module under its parent's name, platform/x11 after input.
constexpr const char* kOrder = "common,input,platform/x11,agent/state,session_control,agent/commands,agent";

// A tree that keeps the order: includes down the list, beside the file, of generated and system headers.
std::map<std::string, std::string> base_tree() {
  // This tree must pass by itself, because each case changes only a few files of it. It holds the
  // harmless oddities on purpose: main.cpp outside every module, a header that exists nowhere in
  // the tree (kiv/build_config.hpp), an include relative to the file's own folder, one through
  // "..", and an include inside a comment that must not count.
  return {
      {"CMakeLists.txt", ""},
      {"main.cpp", "#include \"agent/startup.hpp\"\n"},
      {"common/CMakeLists.txt", ""},
      {"common/text.hpp", "#pragma once\n#include <string>\n"},
      {"common/text.cpp", "#include \"common/text.hpp\"\n#include \"kiv/build_config.hpp\"\n"},
      {"input/CMakeLists.txt", ""},
      {"input/injector.hpp", "#pragma once\n#include \"common/text.hpp\"\n"},
      {"agent/state/CMakeLists.txt", ""},
      {"agent/state/runtime.hpp", "#pragma once\n#include \"input/injector.hpp\"\n"},
      {"session_control/CMakeLists.txt", ""},
      {"session_control/loop.hpp", "#pragma once\n#include \"agent/state/runtime.hpp\"\n"},
      {"agent/commands/CMakeLists.txt", ""},
      {"agent/commands/table.hpp", "#pragma once\n#include \"session_control/loop.hpp\"\n"},
      {"agent/commands/table.cpp", "#include \"table.hpp\"\n#include \"../state/runtime.hpp\"\n"},
      {"agent/CMakeLists.txt", ""},
      {"agent/startup.hpp", "#pragma once\n"},
      {"agent/startup.cpp",
       "#include \"agent/startup.hpp\"\n#include \"agent/commands/table.hpp\"\n#include \"agent/state/runtime.hpp\"\n"
       "// #include \"nowhere/commented.hpp\"\n"},
  };
}

// What one run of the check leaves behind: whether it exited with 0, its standard output followed
// by its standard error, and whether the stamp file exists afterwards.
struct Outcome {
  bool ok = false;
  std::string text;
  bool stamped = false;
};

// Runs the script with cmake -P, so nothing is configured or built. The -D values must stand
// before -P, or the script would not see them. KIV_CMAKE chooses the cmake program; when it is
// unset, the one on PATH is used.
Outcome check(const fs::path& src, const std::string& order, const fs::path& stamp) {
  const char* cmake = std::getenv("KIV_CMAKE");
  auto r = run_process({cmake ? cmake : "cmake", "-DKIV_SRC_DIR=" + src.string(), "-DKIV_MODULES=" + order,
                        "-DKIV_STAMP=" + stamp.string(), "-P",
                        (source_dir() / "cmake" / "check_module_order.cmake").string()});
  return {r.exit_code == 0, r.out + r.err, fs::exists(stamp)};
}

// Writes the files below src/ of a temporary folder and runs the check there. The stamp lies
// beside src/, so it is not part of the tree being checked.
Outcome check_tree(const std::map<std::string, std::string>& files, const std::string& order = kOrder) {
  TempDir dir;
  for (const auto& [path, text] : files) {
    fs::create_directories((dir / ("src/" + path)).parent_path());
    write_file(dir / ("src/" + path), text);
  }
  // With the stamp already there, a refused tree can only end up unstamped if the check deletes
  // it. Without this step the test would not notice a stale stamp that survives a failure.
  auto stamp = dir / "order.stamp";
  write_file(stamp, "");  // left from an earlier good run
  return check(dir / "src", order, stamp);
}

TEST(ModuleOrder, CasesOfIncludes) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> extra;  // added to (or replacing files of) the base tree
    std::string fault;                         // empty: the tree passes
  };
  const Case cases[] = {
      {"the base tree, platform/x11 absent", {}, ""},
      {"a module includes one listed after it",
       {{"input/injector.cpp", "#include \"agent/state/runtime.hpp\"\n"}},
       "src/input/injector.cpp: includes \"agent/state/runtime.hpp\" of module agent/state, which src/CMakeLists.txt "
       "lists after input"},
      {"a nested module includes its parent, listed after it",
       {{"agent/state/runtime.cpp", "#include \"agent/startup.hpp\"\n"}},
       "src/agent/state/runtime.cpp: includes \"agent/startup.hpp\" of module agent, which src/CMakeLists.txt lists "
       "after agent/state"},
      {"a nested module includes a later sibling",
       {{"agent/state/runtime.hpp", "#pragma once\n#include \"agent/commands/table.hpp\"\n"}},
       "src/agent/state/runtime.hpp: includes \"agent/commands/table.hpp\" of module agent/commands"},
      {"a header reached by a relative path",
       {{"agent/state/x.cpp", "#include \"../commands/table.hpp\"\n"}},
       "src/agent/state/x.cpp: includes \"../commands/table.hpp\" of module agent/commands"},
      {"a module listed between two others that exists",
       {{"platform/x11/CMakeLists.txt", ""},
        {"platform/x11/display.hpp", "#pragma once\n#include \"input/injector.hpp\"\n#include \"common/text.hpp\"\n"},
        {"agent/state/screen.cpp", "#include \"platform/x11/display.hpp\"\n"}},
       ""},
      {"a module includes platform/x11, listed after it",
       {{"platform/x11/CMakeLists.txt", ""},
        {"platform/x11/display.hpp", "#pragma once\n"},
        {"input/xtest.cpp", "#include \"platform/x11/display.hpp\"\n"}},
       "src/input/xtest.cpp: includes \"platform/x11/display.hpp\" of module platform/x11, which src/CMakeLists.txt "
       "lists after input"},
      {"a folder that is no module",
       {{"misc/helper.hpp", "#pragma once\n"}, {"agent/helper_user.cpp", "#include \"misc/helper.hpp\"\n"}},
       "src/agent/helper_user.cpp: includes \"misc/helper.hpp\", which belongs to no module listed"},
      {"a module folder left out of the list",
       {{"agent/viewer/CMakeLists.txt", ""},
        {"agent/viewer/peer.hpp", "#pragma once\n"},
        {"agent/startup.cpp", "#include \"agent/viewer/peer.hpp\"\n"}},
       "src/agent/startup.cpp: includes \"agent/viewer/peer.hpp\", which belongs to no module listed"},
      {"odd spacing still counts",
       {{"common/text.cpp", "  #  include \"agent/startup.hpp\"  // why\n"}},
       "src/common/text.cpp: includes \"agent/startup.hpp\" of module agent"},
      {"declared dependencies that are included, a commented one and targets that are no module",
       {{"agent/commands/CMakeLists.txt",
         "kiv_module(agent_commands DEPS session_control agent_state\n  # input\n  Threads::Threads)\n"},
        {"platform/x11/CMakeLists.txt", "kiv_module(platform_x11 DEPS input PkgConfig::xcb)\n"},
        {"platform/x11/display.hpp", "#pragma once\n#include \"input/injector.hpp\"\n"}},
       ""},
      {"a declared dependency that no file includes",
       {{"agent/commands/CMakeLists.txt", "kiv_module(agent_commands DEPS session_control input Threads::Threads)\n"}},
       "src/agent/commands/CMakeLists.txt: declares the dependency input, but no file of agent/commands includes a "
       "header of input"},
      {"a declared nested module that no file includes",
       {{"agent/CMakeLists.txt", "kiv_module(agent DEPS agent_commands\n           agent_state session_control)\n"}},
       "src/agent/CMakeLists.txt: declares the dependency session_control, but no file of agent includes a header "
       "of session_control"},
  };
  for (const auto& c : cases) {
    auto files = base_tree();
    for (const auto& [path, text] : c.extra) files[path] = text;
    auto r = check_tree(files);
    EXPECT_EQ(r.ok, c.fault.empty()) << c.what << "\n" << r.text;
    EXPECT_EQ(r.stamped, c.fault.empty()) << c.what;
    if (!c.fault.empty()) {
      EXPECT_NE(r.text.find(c.fault), std::string::npos) << c.what << "\n" << r.text;
    }
  }
}

TEST(ModuleOrder, EveryFaultIsNamed) {
  auto files = base_tree();
  // common is first in the list, so both includes point to later modules. Both must be reported,
  // which means the check may not stop at its first fault.
  files["common/a.cpp"] = "#include \"input/injector.hpp\"\n#include \"agent/startup.hpp\"\n";
  auto r = check_tree(files);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.text.find("src/common/a.cpp: includes \"input/injector.hpp\""), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("src/common/a.cpp: includes \"agent/startup.hpp\""), std::string::npos) << r.text;
}

// Runs the check on the real source tree with the real list. KIV_MODULE_ORDER has to be set by
// whoever starts the test, in the same comma-separated form as kOrder; when it is unset or empty
// the test fails instead of being skipped. No stamp is planted here, so only the exit code is
// judged.
TEST(ModuleOrder, TheTreeKeepsItsOwnOrder) {
  const char* order = std::getenv("KIV_MODULE_ORDER");
  ASSERT_TRUE(order && *order);
  TempDir dir;
  auto r = check(source_dir() / "src", order, dir / "order.stamp");
  EXPECT_TRUE(r.ok) << r.text;
}

}  // namespace
}  // namespace kiv::test
