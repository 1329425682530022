#include "ui/support/technician_setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace kiv::test {

using J = nlohmann::json;

bool in_netns() { return std::getenv("KIV_E2E_NETNS") != nullptr; }

ProcessResult run_self_in_netns(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  const std::string ns_c = "kivcust" + std::to_string(getpid()), ns_t = "kivtech" + std::to_string(getpid());
  bool ok = true;
  auto sh = [&](const std::vector<std::string>& argv) {
    if (!ok) return;
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
    ok = r.exit_code == 0;
  };
  struct Cleanup {
    std::vector<std::string> names;
    ~Cleanup() {
      for (const auto& ns : names) run_process({"ip", "netns", "del", ns});
    }
  } cleanup;
  for (const auto& ns : {ns_c, ns_t}) {
    sh({"ip", "netns", "add", ns});
    if (!ok) return {};
    cleanup.names.push_back(ns);
  }
  // One machine each, joined by a cable: the veth pair's ends in the two namespaces (names the interface filter
  // keeps).
  sh({"ip", "-n", ns_c, "link", "add", "kivc", "type", "veth", "peer", "name", "kivt", "netns", ns_t});
  sh({"ip", "-n", ns_c, "addr", "add", std::string(kCustomerAddress) + "/24", "dev", "kivc"});
  sh({"ip", "-n", ns_t, "addr", "add", std::string(kTechnicianAddress) + "/24", "dev", "kivt"});
  for (const char* dev : {"lo", "kivc"}) sh({"ip", "-n", ns_c, "link", "set", dev, "up"});
  for (const char* dev : {"lo", "kivt"}) sh({"ip", "-n", ns_t, "link", "set", dev, "up"});
  char self[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  EXPECT_GT(n, 0);
  if (!ok || n <= 0) return {};
  std::vector<std::string> argv = {
      "ip", "netns", "exec", ns_c, "env", "KIV_E2E_NETNS=1", "KIV_E2E_TECHNICIAN_NETNS=" + ns_t, self};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, {}, timeout);
}

void run_in_netns(const std::string& test_name) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  auto r = run_self_in_netns({"--gtest_filter=" + test_name}, std::chrono::seconds(400));
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(r.exit_code, 0) << "child output:\n" << r.out << "\n" << r.err;
  if (r.exit_code == 0 && r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.out;
}

bool near(std::uint32_t a, std::uint32_t b, int tol) {
  for (int s = 0; s < 24; s += 8) {
    int d = int((a >> s) & 0xff) - int((b >> s) & 0xff);
    if (d > tol || d < -tol) return false;
  }
  return true;
}

HRun widest_run(const Screenshot& s, std::uint32_t colour, int y0, int y1, int tol) {
  HRun best;
  for (int y = y0; y < y1; ++y) {
    int run = 0;
    for (int x = 0; x < s.width; ++x) {
      run = near(s.at(x, y), colour, tol) ? run + 1 : 0;
      if (run > best.len) best = {run, x - run / 2, y};
    }
  }
  return best;
}

int rows_with_run(const Screenshot& s, std::uint32_t colour, int y0, int y1, int len) {
  int rows = 0;
  for (int y = y0; y < y1; ++y) {
    int run = 0, best = 0;
    for (int x = 0; x < s.width; ++x) best = std::max(best, run = s.at(x, y) == colour ? run + 1 : 0);
    rows += best >= len;
  }
  return rows;
}

Box box_of(const Screenshot& s, std::uint32_t colour, int tol, int min_run) {
  Box b;
  for (int y = 0; y < s.height; ++y) {
    int run = 0;
    for (int x = 0; x <= s.width; ++x) {
      if (x < s.width && near(s.at(x, y), colour, tol)) {
        ++run;
        continue;
      }
      if (run >= min_run) {
        b.x0 = std::min(b.x0, x - run), b.x1 = std::max(b.x1, x - 1);
        b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
        b.n += run;
      }
      run = 0;
    }
  }
  return b;
}

void xdo(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, {{"DISPLAY", display}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::vector<std::string> visible_windows(const std::string& display) {
  auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", "."}, {{"DISPLAY", display}});
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string id; std::getline(in, id);) ids.push_back(id);
  return ids;
}

std::string new_window(const std::string& display, const std::vector<std::string>& before, std::chrono::seconds wait) {
  std::string found;
  wait_until(
      [&] {
        for (const auto& id : visible_windows(display))
          if (std::find(before.begin(), before.end(), id) == before.end()) found = id;
        return !found.empty();
      },
      wait);
  return found;
}

bool choose_in_file_dialog(const std::string& display, const std::string& dialog, const fs::path& file,
                           std::chrono::seconds wait) {
  auto open = [&] {
    auto ids = visible_windows(display);
    return std::find(ids.begin(), ids.end(), dialog) != ids.end();
  };
  const std::map<std::string, std::optional<std::string>> env{{"DISPLAY", display}};
  const auto end = std::chrono::steady_clock::now() + wait;
  for (bool first = true; open() && std::chrono::steady_clock::now() < end; first = false) {
    // Without a window manager nothing keeps the keyboard on the dialog: on a busy machine the program may still
    // be handling the click that opened it and take the focus back. So each try gives the dialog the focus, then
    // replaces what its location field holds with the path and presses Return, which may first only close the
    // field's completion. Ctrl+L opens the field; once open, it would close it again.
    run_process({"xdotool", "windowfocus", "--sync", dialog}, env);
    if (first) run_process({"xdotool", "key", "ctrl+l"}, env);
    run_process({"xdotool", "key", "ctrl+a"}, env);
    run_process({"xdotool", "type", "--delay", "10", file.string()}, env);
    for (int i = 0; i < 3 && open(); ++i) {
      run_process({"xdotool", "key", "Return"}, env);
      wait_until([&] { return !open(); }, std::chrono::seconds(5));
    }
  }
  return !open();
}

bool has_request(const J& state, const std::string& url) {
  for (const auto& r : state["requests"])
    if (r["url"] == url && r["sigError"].is_null()) return true;
  return false;
}

namespace {
std::string screen_spec(int w, int h) { return std::to_string(w) + "x" + std::to_string(h) + "x24"; }

// The backend runs beside the customer and answers on every address of the customer's namespace (its loopback
// and its end of the link), so the technician's side reaches it over the link.
FakeBackendOptions backend_options() {
  FakeBackendOptions o;
  if (in_netns()) o.host = "0.0.0.0";
  return o;
}
}  // namespace

// The technician's program in its own namespace: plain HTTP is allowed to loopback only, so a port forward on the
// technician's loopback carries its backend traffic over the link, as a tunnel to the backend would.
std::vector<std::string> in_technician_netns(std::vector<std::string> argv) {
  const char* ns = std::getenv("KIV_E2E_TECHNICIAN_NETNS");
  if (!ns) return argv;
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

TechnicianSetup::TechnicianSetup(int w, int h, fs::path pngs)
    : width(w),
      height(h),
      png_dir(std::move(pngs)),
      xc(screen_spec(w, h)),
      xt(screen_spec(w, h)),
      fake(backend_options()) {}

std::optional<Screenshot> TechnicianSetup::grab(const std::string& display, const std::string& png) {
  return grab_screen(display, width, height, shots.path(), png.empty() || png_dir.empty() ? fs::path() : png_dir / png);
}
std::optional<Screenshot> TechnicianSetup::shot_t(const std::string& png) { return grab(xt.display(), png); }
std::optional<Screenshot> TechnicianSetup::shot_c(const std::string& png) { return grab(xc.display(), png); }

std::string TechnicianSetup::logs() const {
  return "customer:\n" + read_file(home_c / "agent.out") + "\ntechnician:\n" + read_file(home_t / "agent.out");
}

void TechnicianSetup::connect() {
  const auto program = binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(fs::exists(program));
  {
    std::ostringstream c;
    c << "#" << std::hex << kPattern;
    auto r = run_process({"xsetroot", "-solid", c.str()}, {{"DISPLAY", xc.display()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  auto env = [&](const std::string& display, const TempDir& home) {
    auto e = program_env(display, home, fake.base_url());
    // WebKit's generated camera and microphone for the calls (no capture devices on a test machine).
    e["KIV_TEST_MOCK_CAPTURE"] = "1";
    for (const auto& [k, v] : extra_env) e[k] = v;
    return e;
  };
  customer.emplace(std::vector<std::string>{program.string()}, env(xc.display(), home_c), home_c / "agent.out");
  ASSERT_TRUE(wait_until([&] { return fake.state()["auths"].size() == 1; }, long_wait)) << logs();
  // The customer registered first: it is KIV-1, the technician's own program KIV-2.
  if (std::getenv("KIV_E2E_TECHNICIAN_NETNS")) {
    const std::string port = std::to_string(fake.port());
    forward.emplace(in_technician_netns({"node", (source_dir() / "tests/peers/tcp-forward.mjs").string(), "--listen",
                                         "127.0.0.1:" + port, "--to", std::string(kCustomerAddress) + ":" + port}),
                    std::map<std::string, std::optional<std::string>>{}, shots / "forward.log");
    const auto log = shots / "forward.log";
    auto ready = [&] { return fs::exists(log) && read_file(log).find("READY") != std::string::npos; };
    ASSERT_TRUE(wait_until(ready, long_wait)) << (fs::exists(log) ? read_file(log) : "no output");
  }
  technician.emplace(in_technician_netns({program.string()}), env(xt.display(), home_t), home_t / "agent.out");
  ASSERT_TRUE(wait_until([&] { return fake.state()["auths"].size() == 2; }, long_wait)) << logs();

  const int x0 = ox(), y0 = oy(), kH = height;
  // The main window shows its Home tab (brand colour) in the header.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        return s && widest_run(*s, kBrand, y0 + 10, y0 + 80).len > 60;
      },
      long_wait))
      << logs();
  // The fourth section of the header is "Help someone".
  xdo(xt.display(), {"key", "Tab", "Tab", "Tab", "Tab", "Return"});
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        if (!s) return false;
        auto r = widest_run(*s, kBrand, y0 + 10, y0 + 80);
        return r.len > 60 && r.x > x0 + 460;
      },
      long_wait))
      << logs();
  // The section's card is drawn and its e-mail field has the focus: the field's focus ring (brand colour, as
  // wide as the card) below the header.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        return s && widest_run(*s, kBrand, y0 + 100, kH).len > 480;
      },
      long_wait))
      << (shot_t("technician-help-failed.png"), logs());
  xdo(xt.display(), {"type", "--delay", "30", "tech@kiv.test"});
  xdo(xt.display(), {"key", "Tab"});
  xdo(xt.display(), {"type", "--delay", "30", "secret"});
  // The form's button ("Sign in", then "Connect") is enabled when drawn in the full brand colour across the form's
  // width, disabled (faded) when hardly a row of that colour is left.
  auto form_button_rows = [&] {
    auto s = shot_t();
    return s ? rows_with_run(*s, kBrand, y0 + 150, kH, 300) : -1;
  };
  // "Sign in" is enabled once both fields hold text.
  ASSERT_TRUE(wait_until([&] { return form_button_rows() > 12; }, long_wait)) << logs();
  shot_t("technician-sign-in.png");
  xdo(xt.display(), {"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return has_request(fake.state(), "/api/technician/sign-in"); }, long_wait)) << logs();
  // The Kiv ID form: its "Connect" button is disabled (faded) until a digit is typed.
  const bool kiv_form = wait_until(
      [&] {
        int rows = form_button_rows();
        return rows >= 0 && rows < 8;
      },
      long_wait);
  shot_t("technician-signed-in.png");
  ASSERT_TRUE(kiv_form) << J(fake.state()["requests"]).dump() << logs();
  xdo(xt.display(), {"type", "--delay", "30", "1"});
  ASSERT_TRUE(wait_until([&] { return form_button_rows() > 12; }, long_wait)) << logs();
  shot_t("technician-kiv-id.png");
  xdo(xt.display(), {"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return fake.state()["sessions"].size() == 1; }, long_wait)) << logs();
  EXPECT_EQ(fake.state()["sessions"][0]["kivId"], "1");

  // The customer allows in the real window.
  HRun allow;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_c();
        if (!s) return false;
        allow = widest_run(*s, kBrand, y0 + 350, kH);
        return allow.len > 80;
      },
      long_wait))
      << logs();
  shot_c("customer-consent.png");
  xdo(xc.display(), {"mousemove", std::to_string(allow.x), std::to_string(allow.y), "click", "1"});

  // The technician's viewer window shows the customer's screen: the desktop's colour around the customer's
  // window, scaled into the picture's box.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        if (!s) return false;
        picture = box_of(*s, kPattern, 24);
        return picture.n > 40000;
      },
      long_wait))
      << logs();
}

}  // namespace kiv::test
