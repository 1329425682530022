// A host of the real shell for tests and the bridge benchmark: the program's dispatcher and states plus a
// few commands of its own, serving the pages of tests/shell/pages. The page named by KIV_TEST_PAGE runs its
// cases and reports each with test_report; the host prints "REPORT <name> <json>" lines on standard output.
// With KIV_TEST_UI it serves the product's own UI instead, which a test drives with real input: KIV_TEST_WATCH
// names elements (selectors separated by "|") whose place and text the host prints as "WATCH <json>" lines
// whenever they change, KIV_TEST_SIZE sets the window's size ("WxH") and KIV_TEST_SPEEDTEST_URL points the speed
// test at a stand-in, with short phases (its CA comes from SSL_CERT_FILE, as for every client of the program).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app_log/app_log.hpp"
#include "common/env.hpp"
#include "common/thread.hpp"
#include "agent/state/agent_config.hpp"
#include "agent/state/call_registry.hpp"
#include "agent/state/agent_runtime.hpp"
#include "agent/commands/dispatcher.hpp"
#include "shell/webview_media.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/glib_log.hpp"
#include "shell/main_thread.hpp"
#include "shell/native_view.hpp"
#include "speedtest/speedtest.hpp"

const kiv::shell::AssetTable& kiv_shell_test_asset_table();
const kiv::shell::AssetTable& kiv_ui_asset_table();

namespace {

using kiv::shell::Body;
using kiv::shell::Invocation;
namespace json = kiv::json;
namespace runtime = kiv::runtime;

void say(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

// The page side of KIV_TEST_WATCH: after each change of the document or of its layout, the place (the centre
// and size in the window, in CSS pixels) and the text of each watched element, posted when they differ from the
// last post. Elements that are not there are left out.
constexpr const char* kWatchScript = R"js((() => {
  const sels = __SELECTORS__;
  let last = '';
  let queued = false;
  const snap = () => {
    queued = false;
    const out = {};
    for (const s of sels) {
      const e = document.querySelector(s);
      if (!e) continue;
      const r = e.getBoundingClientRect();
      out[s] = { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), w: Math.round(r.width),
                 h: Math.round(r.height), top: Math.round(r.top), left: Math.round(r.left), text: e.innerText };
    }
    const j = JSON.stringify(out);
    if (j !== last) {
      last = j;
      window.webkit.messageHandlers.kivWatch.postMessage(j);
    }
  };
  const later = () => {
    if (!queued) {
      queued = true;
      requestAnimationFrame(snap);
    }
  };
  new MutationObserver(later).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  new ResizeObserver(later).observe(document.documentElement);
  addEventListener('resize', later);
  if (document.fonts) document.fonts.ready.then(later);
  later();
})();)js";

void on_watch_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  char* text = jsc_value_to_string(v);
  say(std::string("WATCH ") + text);
  g_free(text);
}

void install_watch(WebKitWebView* view, const std::string& selectors) {
  json::OJson list = json::OJson::array();
  for (std::size_t at = 0; at <= selectors.size();) {
    auto bar = selectors.find('|', at);
    if (bar == std::string::npos) bar = selectors.size();
    if (bar > at) list.push_back(selectors.substr(at, bar - at));
    at = bar + 1;
  }
  std::string js = kWatchScript;
  const std::string mark = "__SELECTORS__";
  js.replace(js.find(mark), mark.size(), json::dump(list));
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(ucm, "script-message-received::kivWatch", G_CALLBACK(on_watch_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "kivWatch");
  WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
}

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + 7) & 0xff); }

// Commands of the host; true when the name was one of them.
bool host_command(Invocation& inv) {
  const std::string& n = inv.name();
  auto& reply = inv.reply();
  if (n == "test_report") {
    auto name = inv.string_arg("name");
    auto value = inv.value_arg("value");
    if (!name || !value) return reply.error("bad report"), true;
    say("REPORT " + *name + " " + json::dump(*value));
    reply.ok(Body::null());
    return true;
  }
  if (n == "test_done") {
    reply.ok(Body::null());
    auto app = *inv.app();
    app.exit(0);
    return true;
  }
  if (n == "test_env") {
    auto key = inv.string_arg("key");
    if (!key) return reply.error(key.error().text()), true;
    auto v = kiv::env::get(key->c_str());
    reply.ok(v ? Body::json(json::Json(*v)) : Body::null());
    return true;
  }
  if (n == "echo_json") return reply.ok(Body::json(inv.args())), true;
  if (n == "fail_sync") return reply.error("it failed \"on purpose\""), true;
  if (n == "ping") return reply.ok(Body::null()), true;
  if (n == "bytes_all" || n == "bytes_empty" || n == "frame") {
    std::size_t size = n == "bytes_all" ? 256 : 0;
    if (n == "frame") {
      auto s = inv.u32_arg("size");
      if (!s) return reply.error(s.error().text()), true;
      size = *s;
    }
    runtime::spawn([call = std::move(inv), size]() mutable -> runtime::Task<void> {
      std::vector<std::uint8_t> data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i);
      call.reply().ok(Body::bytes(std::move(data)));
      co_return;
    });
    return true;
  }
  if (n == "echo_raw") {
    runtime::spawn([call = std::move(inv)]() mutable -> runtime::Task<void> {
      if (!call.is_raw()) {
        call.reply().error("expected a binary body");
        co_return;
      }
      const auto& b = call.body();
      bool ok = true;
      for (std::size_t i = 0; i < b.size() && ok; ++i) ok = b[i] == pattern(i);
      json::OJson j = json::OJson::object();
      j["size"] = b.size();
      j["patternOk"] = ok;
      j["xCallId"] = call.header("x-call-id").value_or("");
      j["xWidth"] = call.header("X-Width").value_or("");
      j["xHeight"] = call.header("x-height").value_or("");
      call.reply().ok(Body::json(j));
    });
    return true;
  }
  if (n == "emit_events") {
    runtime::spawn([call = std::move(inv)]() mutable -> runtime::Task<void> {
      auto ch = call.channel_arg("onEvent");
      auto count = call.u32_arg("count");
      if (!ch || !count) {
        call.reply().error(!ch ? ch.error().text() : count.error().text());
        co_return;
      }
      // From a worker thread of its own, as the peers' decoder threads send theirs.
      auto t = kiv::thread::spawn("kiv-test-events", [c = *ch, total = *count] {
        for (std::uint32_t i = 0; i < total; ++i) c.send("{\"type\":\"n\",\"n\":" + std::to_string(i) + "}");
      });
      t.join();
      call.reply().ok(Body::null());
    });
    return true;
  }
  if (n == "slow") {
    runtime::spawn([call = std::move(inv)]() mutable -> runtime::Task<void> {
      auto ms = call.u32_arg("ms");
      auto wait = runtime::sleep_for(std::chrono::milliseconds(ms ? *ms : 1000));
      co_await std::move(wait);
      call.reply().ok(Body::json(json::Json("late")));
      say("SLOW-REPLIED");
    });
    return true;
  }
  if (n == "broadcast") {
    auto event = inv.string_arg("event");
    auto payload = inv.value_arg("payload");
    if (!event || !payload) return reply.error("bad broadcast"), true;
    auto app = *inv.app();
    // From a worker, as the messaging host's reader does.
    auto t =
        kiv::thread::spawn("kiv-test-bcast", [app, e = *event, p = json::dump(*payload)]() mutable { app.emit(e, p); });
    t.join();
    reply.ok(Body::null());
    return true;
  }
  return false;
}

}  // namespace

int main() {
  kiv::thread::set_current_name("main");
  kiv::log::setup_logging();
  kiv::shell::install_glib_log_bridge();
  int restarts = 0;
  if (auto r = kiv::env::get("KIV_TEST_RESTARTS")) restarts = std::atoi(r->c_str());
  say("HOST-START " + std::to_string(restarts));
  ::setenv("KIV_TEST_RESTARTS", std::to_string(restarts + 1).c_str(), 1);

  kiv::agent::PersistedAgentConfig cfg;
  cfg.backend_url = "http://127.0.0.1:9";
  cfg.organization_slug = "test-org";
  cfg.hardware_fingerprint = "0123456789abcdef";
  auto state = kiv::agent::make_agent_runtime(cfg, {});

  kiv::shell::AppContext ctx;
  ctx.settings.product_name = "Kiv Shell Test";
  ctx.settings.version = "9.8.7";
  ctx.settings.identifier = "test.kiv.shellhost";
  kiv::shell::WindowSettings w;
  w.label = kiv::env::get("KIV_TEST_LABEL").value_or("main");
  w.page = kiv::env::get("KIV_TEST_PAGE").value_or("index.html");
  w.title = "Shell test";
  w.width = 640;
  w.height = 480;
  if (auto size = kiv::env::get("KIV_TEST_SIZE")) {
    unsigned width = 0, height = 0;
    if (std::sscanf(size->c_str(), "%ux%u", &width, &height) == 2) w.width = width, w.height = height;
  }
  ctx.settings.windows.push_back(w);
  // KIV_TEST_UI: the product's own web UI instead of the test pages.
  ctx.assets = kiv::env::get("KIV_TEST_UI") ? &kiv_ui_asset_table() : &kiv_shell_test_asset_table();
  ctx.permissions.windows = {"main", "session-*"};
  ctx.permissions.granted = {
      "plugin:app|version",    "plugin:event|listen",           "plugin:event|unlisten",
      "plugin:event|emit",     "plugin:event|emit_to",          "plugin:window|destroy",
      "plugin:window|close",   "plugin:window|get_all_windows", "plugin:webview|create_webview_window",
      "plugin:process|restart"};

  kiv::shell::Builder b;
  b.plugin(kiv::shell::process_plugin());
  b.manage<runtime::Locked<kiv::agent::AgentRuntime>>(state);
  b.manage<kiv::agent::CallRegistry>(std::make_shared<kiv::agent::CallRegistry>());
  auto speed = std::make_shared<kiv::speedtest::SpeedTestState>();
  speed->settings = kiv::speedtest::default_settings();
  if (auto url = kiv::env::get("KIV_TEST_SPEEDTEST_URL")) {
    speed->settings.base_url = *url;
    speed->settings.download_s = 1.0;
    speed->settings.upload_s = 1.0;
  }
  b.manage<kiv::speedtest::SpeedTestState>(speed);
  b.invoke_handler([](Invocation& inv) { return host_command(inv) || kiv::agent::dispatch_command(inv); });
  b.on_webview_created([](kiv::shell::AppHandle& app, const kiv::shell::WebView& wv) {
    // Fake cameras and microphones for the media cases.
    WebKitWebView* view = kiv::shell::native_view(app, wv.label);
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    kiv::shell::configure_webview_media(app, wv);
    if (auto watch = kiv::env::get("KIV_TEST_WATCH")) install_watch(view, *watch);
    // KIV_TEST_CLOSE_EARLY: the window is closed in the loop's first round, before the set-up hook, as a close
    // request that is already waiting when the loop starts.
    if (kiv::env::get("KIV_TEST_CLOSE_EARLY"))
      kiv::shell::run_on_main([w = gtk_widget_get_toplevel(GTK_WIDGET(view))] { gtk_widget_destroy(w); });
  });
  b.on_permission(kiv::shell::on_media_permission);
  b.on_external_link([](const std::string& uri) { say("EXTERNAL " + uri); });
  b.setup([](kiv::shell::AppHandle&) { say("SETUP"); });
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().text().c_str());
    return 1;
  }
  int code = app->run([](kiv::shell::AppHandle&, kiv::shell::RunEvent ev) {
    if (ev == kiv::shell::RunEvent::ready) say("READY-EVENT");
    if (ev == kiv::shell::RunEvent::exit) say("EXIT-EVENT");
  });
  say("HOST-END " + std::to_string(code));
  // Straight out: the runtime's workers are not joined at exit.
  std::_Exit(code);
}
