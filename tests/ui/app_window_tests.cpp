// The screens other than the PDF tools, in the real program's web view under Xvfb, driven through WebKitWebDriver:
// each business tool filled in once, its figures read off the screen and its PDF (saved into the Downloads
// folder) read back with pdftotext; then the status screen, settings, support chat and updates against the fake
// backend, the messaging tool's login screen with the messaging host the build places beside the program, and the
// speed test through a proxy to the stand-in behind a shaped link, its shown figures near the shaping.
// The consent prompt, the session screen, the technician's connect screen and the viewer window are driven in
// agent_ui_e2e_tests and technician_e2e_tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include "common/strict_json.hpp"
#include "common/url.hpp"
#include "kiv/build_config.hpp"
#include "peers/fake_backend.hpp"
#include "peers/tool_services.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using J = json::Json;

// Sets inputs the way typing does for the page's framework (the native value setter, then an input event), adds
// rows to a table of rows as needed and clicks; steps are {fields: {id: text}}, {rows: [tableId, [{column: text or
// checked}]]} or {click: selector}.
constexpr const char* kFill = R"JS(
const [steps, done] = arguments;
const tick = () => new Promise((r) => setTimeout(r, 20));
const find = async (sel) => {
  for (let i = 0; i < 500; i++) { const e = document.querySelector(sel); if (e) return e; await tick(); }
  throw new Error('nothing matches ' + sel);
};
const put = (el, v) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
    : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
};
(async () => {
  for (const s of steps) {
    for (const [id, v] of Object.entries(s.fields || {})) { put(await find('#' + id), v); await tick(); }
    if (s.rows) {
      const [id, rows] = s.rows;
      for (let i = 0; i < rows.length; i++) {
        while (document.querySelectorAll(`#${id} tr[data-row]`).length <= i) { (await find(`#${id}-add`)).click(); await tick(); }
        for (const [k, v] of Object.entries(rows[i])) {
          const el = await find(`#${id}-${i}-${k}`);
          if (typeof v === 'boolean') { if (el.checked !== v) el.click(); } else put(el, v);
          await tick();
        }
      }
    }
    if (s.click) { (await find(s.click)).click(); await tick(); }
  }
})().then(() => done(null), (e) => done(String(e)));
)JS";

// Each tool with hand-worked figures; the document tools also make their PDF. The invoice's unit price of three
// decimals and the discount's tax rate of three are printed as they were entered.
constexpr const char* kTools = R"JSON([
 {"id": "invoice",
  "steps": [{"fields": {"doc-number": "INV-9", "doc-date": "2026-03-02", "doc-due": "2026-04-01", "seller-name": "Acme",
                        "buyer-name": "Northwind Ltd"}},
            {"rows": ["items", [{"description": "Widgets", "qty": "3", "price": "19.99", "tax": "20"},
                                {"description": "Consulting", "qty": "2", "price": "33.335"}]]}],
  "figures": {"subtotal": "$126.64", "tax": "$11.99", "total": "$138.63"},
  "pdf": ["Invoice", "INV-9", "Northwind Ltd", "Widgets 3 $19.99 0% 20% $59.97", "Consulting 2 $33.335 0% 0% $66.67",
          "Tax 20% on $59.97 $11.99", "Total due $138.63"]},
 {"id": "estimate",
  "steps": [{"fields": {"doc-number": "EST-7", "doc-date": "2026-05-04", "doc-valid": "2026-06-03", "seller-name": "Acme",
                        "buyer-name": "Globex"}},
            {"rows": ["items", [{"description": "Design work", "qty": "1", "price": "0.1"},
                                {"description": "Review", "qty": "1", "price": "0.2"}]]}],
  "figures": {"subtotal": "$0.30", "total": "$0.30"},
  "pdf": ["Estimate", "EST-7", "Valid until Jun 3, 2026", "Design work", "Estimated total $0.30", "Accepted by"]},
 {"id": "receipt",
  "steps": [{"fields": {"doc-number": "R-1", "doc-date": "2026-01-15", "doc-method": "Cash", "seller-name": "Corner Shop",
                        "buyer-name": "J. Doe", "doc-paid": "20"}},
            {"rows": ["items", [{"description": "Sandwich", "qty": "2", "price": "4.75", "tax": "8"}]]}],
  "figures": {"total": "$10.26", "change": "$9.74"},
  "pdf": ["Receipt", "Paid by Cash", "Corner Shop", "Tax 8% on $9.50 $0.76", "Total $10.26", "Paid $20.00", "Change $9.74"]},
 {"id": "payslip",
  "steps": [{"fields": {"employer-name": "Acme Payroll", "employee-name": "Ana Silva", "employee-id": "E-104",
                        "period-start": "2026-02-01", "period-end": "2026-02-28", "pay-date": "2026-03-01"}},
            {"rows": ["earnings", [{"label": "Regular", "qty": "160", "rate": "25.50"},
                                   {"label": "Overtime", "qty": "10", "rate": "38.25"}]]},
            {"rows": ["pct", [{"label": "Income tax", "percent": "18"}, {"label": "Social security", "percent": "7.65"},
                              {"label": "Pension", "percent": "5"}]]},
            {"rows": ["fixed", [{"label": "Health plan", "amount": "120"}]]}],
  "figures": {"gross": "$4,462.50", "deductions": "$1,487.76", "net": "$2,974.74"},
  "pdf": ["Payslip", "Ana Silva", "Employee no. E-104", "Overtime 10 $38.25 $382.50", "Social security 7.65% $341.38",
          "Health plan $120.00", "Net pay $2,974.74"]},
 {"id": "expenses",
  "steps": [{"fields": {"employee": "Sam Lee", "purpose": "Client visit", "period-start": "2026-04-01",
                        "period-end": "2026-04-30", "advance": "100"}},
            {"rows": ["expenses", [{"date": "2026-04-02", "category": "Travel", "description": "Train", "amount": "120.40"},
                                   {"date": "2026-04-02", "category": "Meals", "description": "Lunch", "amount": "18.90"},
                                   {"date": "2026-04-03", "category": "Travel", "description": "Taxi", "amount": "35.10"},
                                   {"date": "2026-04-03", "category": "Lodging", "description": "Hotel (company card)",
                                    "amount": "289", "reimbursable": false}]]}],
  "figures": {"total": "$463.40", "reimbursable": "$174.40", "due": "$74.40"},
  "pdf": ["Expense report", "Sam Lee", "Hotel (company card) No $289.00", "Travel $155.50", "Advance received -$100.00",
          "Due to the employee $74.40"]},
 {"id": "income",
  "steps": [{"fields": {"company": "Initech", "period-start": "2026-01-01", "period-end": "2026-12-31", "tax-rate": "21"}},
            {"rows": ["revenue", [{"label": "Product sales", "amount": "120000"}, {"label": "Services", "amount": "5000.50"}]]},
            {"rows": ["cogs", [{"label": "Materials", "amount": "50000"}, {"label": "Freight", "amount": "2500.25"}]]},
            {"rows": ["opex", [{"label": "Salaries", "amount": "30000"}, {"label": "Rent", "amount": "12000"},
                               {"label": "Marketing", "amount": "4500.75"}]]},
            {"rows": ["other", [{"label": "Interest", "amount": "-1200"}]]}],
  "figures": {"gross-profit": "$72,500.25", "operating-income": "$25,999.50", "pre-tax": "$24,799.50", "tax": "$5,207.90",
              "net-income": "$19,591.60"},
  "pdf": ["Income statement", "Initech", "Total revenue $125,000.50", "Gross margin 58%", "Income tax (21%) $5,207.90",
          "Net income $19,591.60", "Net margin 15.67%"]},
 {"id": "planner",
  "steps": [{"fields": {"plan-name": "Household", "savings": "5000", "goal": "20000", "return": "6"}},
            {"rows": ["income", [{"label": "Salary", "amount": "4200"}, {"label": "Side work", "amount": "300"}]]},
            {"rows": ["expenses", [{"label": "Rent", "amount": "1500"}, {"label": "Food", "amount": "400"},
                                   {"label": "Transport", "amount": "250"}, {"label": "Other", "amount": "350"}]]}],
  "figures": {"surplus": "$2,000.00", "savings-rate": "44.44%", "reached": "8 months (0 y 8 m)", "balance": "$21,486.35"},
  "pdf": ["Financial plan", "Household", "Monthly surplus $2,000.00", "Goal reached after 8 months", "8 $96.95 $21,486.35"]},
 {"id": "tasks",
  "steps": [{"fields": {"company": "Acme", "project": "Web shop", "rate": "85"}},
            {"rows": ["tasks", [{"name": "Design", "optimistic": "4", "likely": "6", "pessimistic": "14"},
                                {"name": "Review", "optimistic": "2", "likely": "3", "pessimistic": "4"},
                                {"name": "Build", "optimistic": "8", "likely": "12", "pessimistic": "20"}]]}],
  "figures": {"expected": "22.67 h", "sigma": "2.62 h", "buffered": "25.29 h", "cost": "$1,926.95"},
  "pdf": ["Task estimate", "Web shop", "Build 8 12 20 12.67 2", "Expected cost $1,926.95", "Cost with buffer $2,149.65"]},
 {"id": "forecast",
  "steps": [{"fields": {"start": "10000", "growth": "5", "churn": "2", "months": "5"}}],
  "figures": {"total": "$53,091.36", "last": "$11,255.09"}},
 {"id": "project-cost",
  "steps": [{"rows": ["labour", [{"role": "Developer", "hours": "40", "rate": "75"},
                                 {"role": "Designer", "hours": "12.5", "rate": "60"}]]},
            {"rows": ["costs", [{"label": "Hardware", "amount": "1200"}, {"label": "Licences", "amount": "349.99"}]]},
            {"fields": {"overhead": "15", "contingency": "10", "margin": "20"}}],
  "figures": {"direct": "$5,299.99", "overhead": "$795.00", "contingency": "$609.50", "total-cost": "$6,704.49",
              "price": "$8,380.61"}},
 {"id": "discount",
  "steps": [{"fields": {"price": "80", "first": "25", "second": "10", "tax": "8.875"}}],
  "figures": {"after-first": "$60.00", "sale": "$54.00", "savings": "$26.00", "tax": "$4.79", "final": "$58.79"},
  "formulas": {"tax": "8.875% of the sale price", "after-first": "price × (1 − 25%)"}},
 {"id": "markup",
  "steps": [{"fields": {"cost": "10"}}, {"click": "#choice-margin"}, {"fields": {"margin": "40"}}],
  "figures": {"price": "$16.67", "profit": "$6.67", "markup": "66.7%", "margin": "40.01%"}}
])JSON";

std::string squash(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  return out;
}

std::string pdftotext_layout(const fs::path& pdf) {
  auto r = run_process({"pdftotext", "-layout", pdf.string(), "-"});
  return r.exit_code == 0 ? r.out : "pdftotext failed: " + r.err;
}

std::vector<fs::path> pdfs_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".pdf") out.push_back(e.path());
  return out;
}

fs::path agent_program() { return binary_dir() / "src" / "kiv-desk-agent"; }
// Nothing listens at this backend address: the tools do not need one.
constexpr const char* kNoBackend = "http://127.0.0.1:9";

// The real program's window, driven, with its output in the home's "agent.out" (shown when a step fails) and the
// folder that its screenshots go to.
struct Window {
  Window(const DriverHome& h, const std::map<std::string, std::optional<std::string>>& env)
      : log(h.dir / "agent.out"), d(agent_program(), env, log) {
    fs::create_directories(shots);
  }
  std::string agent_log() const { return read_file(log); }
  // Waits for the tabs and shows the tools.
  bool tools_tab() {
    if (!d.wait_for("return !!document.querySelector('#tab-tools')", 60s)) return false;
    d.click("#tab-tools");
    return true;
  }

  const fs::path log;
  const fs::path shots = binary_dir() / "tests/ui/screenshots";
  Driver d;
};

// Opens a tool on the tools tab: its group, then the tool.
testing::AssertionResult open_tool(Driver& d, const std::string& group, const std::string& tool) {
  for (const std::string& css : {"#tools-group-" + group, "#tool-" + tool}) {
    if (!d.wait_for("return !!document.querySelector(arguments[0])", 30s, J::array({css})))
      return testing::AssertionFailure() << css << " is not shown";
    d.click(css);
  }
  return testing::AssertionSuccess();
}

J inner_text(Driver& d, const std::string& css) {
  return d.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null", J::array({css}));
}

TEST(AppWindow, EveryBusinessToolInTheRealWebView) {
  ASSERT_TRUE(fs::exists(agent_program()));
  DriverHome h;
  fs::create_directories(h.downloads());
  Xvfb x("1280x800x24");
  Window w(h, h.env(x.display(), kNoBackend));
  Driver& d = w.d;
  auto agent_log = [&] { return w.agent_log(); };
  ASSERT_TRUE(w.tools_tab()) << agent_log();

  const J tools = J::parse(kTools);
  ASSERT_EQ(tools.size(), 12u);
  for (const auto& tool : tools) {
    const std::string id = tool["id"];
    SCOPED_TRACE(id);
    if (d.script("return !!document.querySelector('#tool-back')") == J(true)) d.click("#tool-back");
    ASSERT_TRUE(open_tool(d, "business", id));
    ASSERT_TRUE(d.wait_for("return !!document.querySelector('[id^=\"free-tool-\"]')", 60s)) << agent_log();
    ASSERT_EQ(d.script_async(kFill, J::array({tool["steps"]}), 60s), J()) << agent_log();

    for (const auto& [key, want] : tool["figures"].items()) {
      EXPECT_TRUE(
          d.wait_for("const e = document.querySelector(`[data-figure=\"${arguments[0]}\"]`);"
                     "return !!e && e.innerText === arguments[1]",
                     10s, J::array({key, want})))
          << key << ": " << json::dump(inner_text(d, "[data-figure=\"" + key + "\"]")) << " want " << json::dump(want);
    }
    if (tool.contains("formulas")) {
      for (const auto& [key, want] : tool["formulas"].items())
        EXPECT_EQ(inner_text(d, "[data-formula=\"" + key + "\"]"), want) << key;
    }

    if (tool.contains("pdf")) {
      const auto before = pdfs_in(h.downloads());
      d.click("#doc-export");
      ASSERT_TRUE(d.wait_for("return !!document.querySelector('#doc-saved, #tool-error, [role=\"alert\"]')", 120s))
          << agent_log();
      ASSERT_TRUE(wait_until([&] { return pdfs_in(h.downloads()).size() == before.size() + 1; }, 30s))
          << json::dump(d.script("return document.body.innerText"));
      fs::path made;
      for (const auto& p : pdfs_in(h.downloads()))
        if (std::find(before.begin(), before.end(), p) == before.end()) made = p;
      const std::string text = squash(pdftotext_layout(made));
      for (const auto& want : tool["pdf"])
        EXPECT_NE(text.find(want.get<std::string>()), std::string::npos) << want << " in " << text;
    } else {
      EXPECT_EQ(d.script("return document.querySelectorAll('#doc-export').length"), J(0));
    }
    write_file(w.shots / ("window-business-" + id + ".png"), d.screenshot());
  }
}

TEST(AppWindow, StatusSettingsChatUpdatesAndSpeedTest) {
  ASSERT_TRUE(fs::exists(agent_program()));
  DriverHome h;
  fs::create_directories(h.downloads());
  Xvfb x("1280x800x24");
  if (::geteuid() != 0) GTEST_SKIP() << "shaping the speed test's link needs root";
  FakeBackend fake;
  // The speed test's service, under the name the build was made for: the program's https requests go through a
  // proxy that tunnels each to the stand-in, which shows a certificate for that name from a test CA. The stand-in
  // sits in a namespace of the test's own behind a link shaped to 4 Mbit/s towards it, and sends 2 Mbit/s on each
  // download connection (six of them: 12 Mbit/s).
  const auto speed = url::parse(build::kSpeedTestUrl);
  ASSERT_TRUE(speed && speed->host);
  ThrottledLink link("4mbit");
  ASSERT_EQ(link.error(), "");
  auto pki = make_test_pki(h.dir.path(), "speed", *speed->host);
  ToolServices services(pki.server, link.launcher(), link.far_address());
  services.config({{"speed", {{"downBytesPerSec", 250'000}}}});
  auto env = h.env(x.display(), fake.base_url());
  env["SSL_CERT_FILE"] = pki.ca_cert.string();
  for (const char* k : {"https_proxy", "HTTPS_PROXY"}) env[k] = services.proxy_url();
  for (const char* k : {"no_proxy", "NO_PROXY"}) env[k] = "127.0.0.1";
  Window w(h, env);
  Driver& d = w.d;
  auto agent_log = [&] { return w.agent_log(); };
  const fs::path& shots = w.shots;

  // Status: the Kiv ID that the backend gave at registration ("KIV-1", shown as its digits).
  ASSERT_TRUE(wait_until([&] { return fake.state()["auths"].size() == 1; }, 60s)) << agent_log();
  EXPECT_TRUE(d.wait_for("const e = document.querySelector('#kiv-id'); return !!e && e.innerText.trim() === '1'", 60s))
      << json::dump(inner_text(d, "#kiv-id"));
  write_file(shots / "window-status.png", d.screenshot());

  // Settings: the backend in use and the version; the update check reaches no feed and says so.
  d.click("#tab-settings");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#backend-url')", 30s));
  EXPECT_EQ(d.script("return document.querySelector('#backend-url').value"), J(fake.base_url()));
  EXPECT_EQ(inner_text(d, "#app-version"), J(std::string(build::kVersion)));
  ASSERT_TRUE(d.wait_for("const b = document.querySelector('#update-check'); return !!b && !b.disabled", 60s));
  d.click("#update-check");
  EXPECT_TRUE(d.wait_for("return !!document.querySelector('#update-error')", 60s))
      << json::dump(inner_text(d, "#updates"));
  write_file(shots / "window-settings.png", d.screenshot());

  // Support chat: a message typed and sent is taken by the backend (the field empties only on its success reply).
  d.click("#tab-chat");
  ASSERT_TRUE(d.wait_for("const b = document.querySelector('#chat-send'); return !!b && !b.disabled", 60s));
  d.type("#chat-body", "The printer in room 4 is offline");
  ASSERT_TRUE(d.wait_for("return document.querySelector('#chat-body').value === arguments[0]", 10s,
                         J::array({"The printer in room 4 is offline"})));
  d.click("#chat-send");
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('#chat-body').value === '' || "
                 "!!document.querySelector('#chat-send-error')",
                 60s))
      << json::dump(inner_text(d, "#support-chat"));
  EXPECT_EQ(inner_text(d, "#chat-send-error"), J());
  write_file(shots / "window-support-chat.png", d.screenshot());

  // The speed test against the throttled stand-in: the shown figures are the throttle's.
  d.click("#tab-tools");
  ASSERT_TRUE(open_tool(d, "network", "speedtest")) << agent_log();
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#speedtest-start')", 30s));
  d.click("#speedtest-start");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#speedtest-result, #speedtest-error')", 120s))
      << agent_log();
  ASSERT_EQ(inner_text(d, "#speedtest-error"), J()) << agent_log();
  auto mbps = [&](const std::string& key) {
    const J t = inner_text(d, "[data-result=\"" + key + "\"]");
    std::smatch m;
    std::string s = t.is_string() ? t.get<std::string>() : "";
    return std::regex_search(s, m, std::regex("([0-9.]+) Mbps")) ? std::stod(m[1]) : -1.0;
  };
  const double up = mbps("upload"), down = mbps("download");
  std::cout << "shown: download " << down << " Mbps, upload " << up << " Mbps\n";
  // As in the speed test's own cases: a busy machine starts slower, so only the upper margins are tight.
  EXPECT_GT(up, 4.0 * 0.7);
  EXPECT_LT(up, 4.0 * 1.1);
  EXPECT_GT(down, 12.0 * 0.5);
  EXPECT_LT(down, 12.0 * 1.15);
  const auto st = services.state();
  EXPECT_EQ(st["pings"], 12);
  bool tunnelled = false;
  for (const auto& t : st["tunnels"]) tunnelled |= t.get<std::string>() == *speed->host + ":443";
  EXPECT_TRUE(tunnelled) << st["tunnels"].dump();
  write_file(shots / "window-speedtest.png", d.screenshot());
}

// The messaging tool of the build tree's program, as scripts/run.sh starts it: its host starts and the login screen
// is ready, the phone placeholder whole inside its field.
TEST(AppWindow, MessagingLoginOfTheBuildTreesProgram) {
#ifdef KIV_TEST_SANITIZED
  // Under UBSan the program ends soon after its host answers: a JavaScriptCore engine of the web view, destroyed
  // on the main loop, releases a shared pointer through the program's instrumented copy of the standard
  // library's code, whose type check cannot see the engine's type ("invalid vptr").
  GTEST_SKIP() << "the messaging host's window is checked in the optimised build";
#endif
  ASSERT_TRUE(fs::exists(agent_program()));
  DriverHome h;
  fs::create_directories(h.downloads());
  Xvfb x("1280x800x24");
  Window w(h, h.env(x.display(), kNoBackend));
  Driver& d = w.d;
  auto agent_log = [&] { return w.agent_log(); };
  ASSERT_TRUE(w.tools_tab()) << agent_log();
  ASSERT_TRUE(open_tool(d, "messaging", "whatsapp"));
  ASSERT_TRUE(
      d.wait_for("const s = document.querySelector('#wap-state');"
                 "return !!s && s.dataset.state === 'logged_out'",
                 90s))
      << json::dump(d.script("return document.body.innerText")) << agent_log();
  EXPECT_EQ(inner_text(d, "#wap-state"), J("Not logged in"));
  EXPECT_EQ(d.script("return document.querySelector('#wap-login-qr').disabled"), J(false));
  EXPECT_EQ(d.script("return document.querySelector('#wap-notice')"), J());
  const J fit = d.script(
      "const i = document.querySelector('#wap-pair-phone'); const s = getComputedStyle(i);"
      "const c = document.createElement('canvas').getContext('2d'); c.font = s.font;"
      "const room = i.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);"
      "return [c.measureText(i.placeholder).width, room]");
  ASSERT_TRUE(fit.is_array() && fit.size() == 2) << json::dump(fit);
  EXPECT_LE(fit[0].get<double>(), fit[1].get<double>()) << json::dump(fit);
  write_file(w.shots / "window-whatsapp-login.png", d.screenshot());
}

}  // namespace
}  // namespace kiv::test
