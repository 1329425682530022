// A W3C WebDriver session with WebKitWebDriver, which starts the real program (built with automation allowed by
// KIV_WEBDRIVER_AUTOMATION) and drives its window: scripts, clicks, file picks and screenshots.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/strict_json.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

// A home of its own for the driven program: its settings and logs in a fresh folder, a user-dirs file that names
// $HOME/Downloads, and the environment that starts the program there for the driver.
struct DriverHome {
  DriverHome();
  fs::path downloads() const { return home / "Downloads"; }
  // The program on `display` against the backend at `backend`, with automation allowed and a plain PATH.
  std::map<std::string, std::optional<std::string>> env(const std::string& display, const std::string& backend) const;

  TempDir dir;
  fs::path home = dir / "home";
};

class Driver {
 public:
  using J = json::Json;
  Driver(const fs::path& program, const std::map<std::string, std::optional<std::string>>& env, const fs::path& log);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The value of a synchronous script.
  J script(const std::string& body, const J& args = J::array());
  // The value of an asynchronous script: it ends by calling its last argument.
  J script_async(const std::string& body, const J& args = J::array(),
                 std::chrono::seconds limit = std::chrono::seconds(120));
  // Polls a script until it returns true.
  bool wait_for(const std::string& body, std::chrono::seconds limit, const J& args = J::array());
  // Clicks the element that the selector finds, through the driver's own pointer events.
  void click(const std::string& css);
  // Types text into the element that the selector finds (after clearing it when `clear`).
  void type(const std::string& css, const std::string& text, bool clear = true);
  // Performs W3C input actions (the "actions" list of sources), then releases what they left pressed.
  void actions(const J& sources);
  // Picks a file for the file input, as the file chooser does.
  void pick_file(const std::string& css, const fs::path& file);
  // The window as the web view draws it, as PNG bytes.
  std::string screenshot();
  // The page's visible text.
  std::string text();
  // The program's process id (0 while unknown).
  pid_t program_pid() const;

 private:
  // The "value" of the reply (or its error object); null when the driver cannot be reached.
  J call(const std::string& method, const std::string& path, const J& body, std::chrono::seconds limit);
  std::string element(const std::string& css);
  void end();
  fs::path program_;
  int port_;
  Child driver_;
  std::string session_;
};

}  // namespace kiv::test
