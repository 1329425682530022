#pragma once
// The end-to-end set-up of a technician and a customer: two instances of the real program under Xvfb with their own
// HOMEs and the fake backend, each program in a network namespace of its own, the two joined by a veth pair that
// carries the WebRTC traffic and the technician's backend traffic. `connect()` walks the flow up to the technician's viewer window showing the customer's screen: both
// programs up, the technician signs in and connects by Kiv ID, the customer allows in the real window.
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "peers/fake_backend.hpp"
#include "support/screen.hpp"
#include "support/test_support.hpp"

namespace kiv::test {

constexpr std::uint32_t kBrand = 0x1d63ff;
// The customer's desktop background: the pattern looked for in the technician's window.
constexpr std::uint32_t kPattern = 0x30c060;

// Whether this process is the run inside the namespace.
bool in_netns();
// The two namespaces' addresses on their veth link.
constexpr const char* kCustomerAddress = "10.79.0.1";
constexpr const char* kTechnicianAddress = "10.79.0.2";
// `argv` run in the technician's namespace (as it is when the run is not in one).
std::vector<std::string> in_technician_netns(std::vector<std::string> argv);
// Makes two namespaces, the customer's and the technician's, joined by a veth pair, runs this program with `args`
// in the customer's (KIV_E2E_NETNS set, KIV_E2E_TECHNICIAN_NETNS naming the other) and deletes them. Fails the
// current test when the namespaces cannot be made.
ProcessResult run_self_in_netns(const std::vector<std::string>& args, std::chrono::seconds timeout);
// Runs this one test in such a namespace and reports; skips when not root.
void run_in_netns(const std::string& test_name);

bool near(std::uint32_t a, std::uint32_t b, int tol);

struct HRun {
  int len = 0, x = 0, y = 0;  // the run's length and centre
};
// The longest horizontal run of pixels near `colour` in rows [y0, y1).
HRun widest_run(const Screenshot& s, std::uint32_t colour, int y0, int y1, int tol = 0);
// How many rows in [y0, y1) hold a run of at least `len` pixels of `colour`: a button is tens of rows high, the
// focus outline of a text field a few.
int rows_with_run(const Screenshot& s, std::uint32_t colour, int y0, int y1, int len);

struct Box {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  std::size_t n = 0;
};
// The box of the runs of at least `min_run` pixels near `colour` (so that small controls of a similar colour
// beside the picture do not count).
Box box_of(const Screenshot& s, std::uint32_t colour, int tol, int min_run = 100);

void xdo(const std::string& display, const std::vector<std::string>& args);

// The ids of the visible windows on `display`.
std::vector<std::string> visible_windows(const std::string& display);
// A visible window that is not among `before`, once one shows (empty when none does within `wait`).
std::string new_window(const std::string& display, const std::vector<std::string>& before, std::chrono::seconds wait);
// Picks `file` in the file dialog `dialog` by typing its path, tries again until the dialog has gone or `wait` has
// passed; whether it went.
bool choose_in_file_dialog(const std::string& display, const std::string& dialog, const fs::path& file,
                           std::chrono::seconds wait);

bool has_request(const nlohmann::json& state, const std::string& url);

class TechnicianSetup {
 public:
  // Both screens width x height; screenshots named in the steps are kept as PNGs in `png_dir` (none when empty).
  TechnicianSetup(int width, int height, fs::path png_dir);

  // The flow up to the technician's viewer showing the customer's screen; gtest failures on the way (check
  // HasFatalFailure after it). `picture` is then the box of the customer's screen in the technician's window.
  void connect();

  std::optional<Screenshot> shot_t(const std::string& png = {});
  std::optional<Screenshot> shot_c(const std::string& png = {});
  // Both programs' output.
  std::string logs() const;

  const int width, height;
  const fs::path png_dir;
  const std::chrono::seconds long_wait{90};
  Xvfb xc, xt;
  FakeBackend fake;
  TempDir shots, home_c, home_t;
  std::optional<Child> forward, customer, technician;
  Box picture;
  // Set in both programs' environments besides program_env (before connect()).
  std::map<std::string, std::optional<std::string>> extra_env;

 private:
  std::optional<Screenshot> grab(const std::string& display, const std::string& png);
  // The top left corner of the main window, which is 1000x700 and centred on its screen.
  int ox() const { return (width - 1000) / 2; }
  int oy() const { return (height - 700) / 2; }
};

}  // namespace kiv::test
