// Two instances of the real program under Xvfb, a customer and a technician with their own HOMEs, and the fake
// backend, each program in a network namespace of its own joined by a veth pair: the technician
// signs in and connects by Kiv ID, the customer allows in the real window, the technician's window shows the
// customer's screen, a click in it moves the customer's pointer, copied text comes over and a sent file lands in the
// customer's Downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "support/xclip.hpp"
#include "ui/support/technician_setup.hpp"

namespace kiv::test {
namespace {

using J = nlohmann::json;
constexpr int kW = 1280, kH = 800;

TEST(TechnicianE2e, TheTechnicianSeesAndControlsTheCustomersDesktop) {
  if (!in_netns()) return run_in_netns("TechnicianE2e.TheTechnicianSeesAndControlsTheCustomersDesktop");
  TechnicianSetup setup(kW, kH, binary_dir() / "tests/ui");
  ASSERT_NO_FATAL_FAILURE(setup.connect());
  auto& xc = setup.xc;
  auto& xt = setup.xt;
  auto& shots = setup.shots;
  auto& home_c = setup.home_c;
  [[maybe_unused]] auto& fake = setup.fake;
  const auto long_wait = setup.long_wait;
  const Box picture = setup.picture;
  auto logs = [&] { return setup.logs(); };
  auto shot_t = [&](const std::string& png = {}) { return setup.shot_t(png); };
  auto shot_c = [&](const std::string& png = {}) { return setup.shot_c(png); };
  shot_t("technician-viewer.png");
  shot_c("customer-session.png");
  const int pw = picture.x1 - picture.x0 + 1, ph = picture.y1 - picture.y0 + 1;
  // The whole customer screen keeps its 16:10 aspect in the technician's window.
  EXPECT_NEAR(double(pw) / ph, 1.6, 0.05) << pw << "x" << ph;

  // A click a tenth into the picture moves the customer's pointer a tenth into the screen.
  const int tx = picture.x0 + pw / 10, ty = picture.y0 + ph / 10;
  int cx = -1, cy = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        xdo(xt.display(), {"mousemove", std::to_string(tx), std::to_string(ty), "click", "1"});
        auto r = run_process({"xdotool", "getmouselocation", "--shell"}, {{"DISPLAY", xc.display()}});
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("X=", 0) == 0) cx = std::stoi(line.substr(2));
          if (line.rfind("Y=", 0) == 0) cy = std::stoi(line.substr(2));
        }
        return std::abs(cx - kW / 10) <= 8 && std::abs(cy - kH / 10) <= 8;
      },
      long_wait))
      << "customer pointer at " << cx << "," << cy << "\n"
      << logs();

  // Clipboard text copied on the customer's desktop reaches the technician's clipboard, with nothing done in the
  // technician's window.
  Xclip clip_c(xc.display()), clip_t(xt.display());
  // The host's watcher takes the first text it finds as its reference and sends changes, so the customer keeps
  // copying new texts until one arrives.
  int copies = 0;
  std::optional<std::string> got;
  EXPECT_TRUE(wait_until(
      [&] {
        clip_c.set("from the customer " + std::to_string(++copies) + " \xe2\x9c\x93");
        got = clip_t.get();
        return got && got->rfind("from the customer ", 0) == 0;
      },
      std::chrono::seconds(60)))
      << logs();
  shot_t("technician-clipboard.png");

  // Text copied in another program on the technician's desktop reaches the customer's clipboard with nothing
  // done in the viewer's window: the shell watches the technician's clipboard for the page.
  {
    const std::string from_technician = "from the technician \xc3\xa9 \xe2\x9c\x93";
    clip_t.set(from_technician);
    std::optional<std::string> at_customer;
    EXPECT_TRUE(wait_until(
        [&] {
          at_customer = clip_c.get();
          return at_customer == from_technician;
        },
        std::chrono::seconds(60)))
        << "customer's clipboard: " << at_customer.value_or("(none)") << "\n"
        << logs();
    shot_c("customer-clipboard-from-technician.png");
  }

  // A file sent from the technician's window: chosen in the file dialog, accepted by the customer, saved in the
  // customer's Downloads with the same bytes.
  std::string bytes(200 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) >> 3);
  write_file(shots / "report.txt", bytes);
  auto windows = [&] {
    auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", "."}, {{"DISPLAY", xt.display()}});
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; std::getline(in, id);) ids.push_back(id);
    return ids;
  };
  const auto before = windows();
  // "Send file" in the viewer's toolbar.
  xdo(xt.display(), {"mousemove", "992", "27", "click", "1"});
  std::string dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& id : windows())
          if (std::find(before.begin(), before.end(), id) == before.end()) dialog = id;
        return !dialog.empty();
      },
      long_wait))
      << logs();
  // Without a window manager the dialog gets the keyboard only when given it; Ctrl+L opens its location field.
  xdo(xt.display(), {"windowfocus", "--sync", dialog});
  xdo(xt.display(), {"key", "ctrl+l"});
  shot_t("technician-file-dialog.png");
  xdo(xt.display(), {"type", "--delay", "30", (shots / "report.txt").string()});
  // Return may first only close the field's completion; it is pressed until the dialog has gone.
  auto dialog_open = [&] {
    auto ids = windows();
    return std::find(ids.begin(), ids.end(), dialog) != ids.end();
  };
  for (int i = 0; i < 5 && dialog_open(); ++i) {
    xdo(xt.display(), {"key", "--window", dialog, "Return"});
    wait_until([&] { return !dialog_open(); }, std::chrono::seconds(5));
  }
  ASSERT_FALSE(dialog_open()) << logs();
  HRun accept;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_c();
        if (!s) return false;
        accept = widest_run(*s, kBrand, 350, kH);
        return accept.len > 60;
      },
      long_wait))
      << logs();
  shot_c("customer-file-offer.png");
  xdo(xc.display(), {"mousemove", std::to_string(accept.x), std::to_string(accept.y), "click", "1"});
  const auto saved = home_c / "Downloads" / "KivConnect" / "report.txt";
  EXPECT_TRUE(wait_until([&] { return fs::exists(saved) && fs::file_size(saved) == bytes.size(); }, long_wait))
      << logs();
  if (fs::exists(saved)) {
    EXPECT_TRUE(read_file(saved) == bytes);
  }
  shot_t("technician-file-sent.png");
}

}  // namespace
}  // namespace kiv::test
