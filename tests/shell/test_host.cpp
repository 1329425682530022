// A host of the real shell for tests and the bridge benchmark: the program's dispatcher and states plus a
// few commands of its own, serving the pages of tests/shell/pages. The page named by KIV_TEST_PAGE runs its
// cases and reports each with test_report; the host prints "REPORT <name> <json>" lines on standard output.
// With KIV_TEST_UI it serves the product's own UI instead, which a test drives with real input: KIV_TEST_WATCH
// names elements (selectors separated by "|") whose place and text the host prints as "WATCH <json>" lines
// whenever they change, KIV_TEST_SIZE sets the window's size ("WxH") and KIV_TEST_SPEEDTEST_URL points the speed
// test at a stand-in, with short phases (its CA comes from SSL_CERT_FILE, as for every client of the program).
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app_log/app_log.hpp"
#include "common/base64.hpp"
#include "common/env.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "agent/state/agent_config.hpp"
#include "agent/state/agent_runtime.hpp"
#include "agent/commands/dispatcher.hpp"
#include "call/call.hpp"
#include "shell/webview_media.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/glib_log.hpp"
#include "shell/main_thread.hpp"
#include "shell/native_view.hpp"
#include "speedtest/speedtest.hpp"
#include "viewer/viewer.hpp"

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

// The application once set up: links opened outside are also told to the pages, so that a page waits for them.
std::optional<kiv::shell::AppHandle>& set_up_app() {
  static std::optional<kiv::shell::AppHandle> app;
  return app;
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

// /proc/<pid>/stat: the parent's id and the CPU seconds (user + system) of a process or thread.
struct ProcStat {
  int ppid = 0;
  std::string comm;
  double cpu = 0;
};
std::optional<ProcStat> proc_stat(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat st;
  st.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  // Fields from the state on: state(0) ppid(1) ... utime(11) stime(12).
  if (fields.size() < 13) return std::nullopt;
  st.ppid = std::atoi(fields[1].c_str());
  st.cpu = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
  return st;
}

// The web processes started for this program (children or, under WebKit's sandbox, further descendants).
std::vector<int> web_processes() {
  std::map<int, ProcStat> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      if (auto st = proc_stat("/proc/" + std::to_string(pid) + "/stat")) all[pid] = *st;
    }
    ::closedir(d);
  }
  std::vector<int> out;
  for (auto& [pid, st] : all) {
    if (st.comm.rfind("WebKitWebProces", 0) != 0) continue;
    for (int p = st.ppid; p > 1;) {
      if (p == ::getpid()) {
        out.push_back(pid);
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.ppid;
    }
  }
  return out;
}

// VmRSS and VmHWM of /proc/<pid> in kB; the peak is set back to the current size first when `reset`.
json::Json memory_of(const std::string& pid, bool reset) {
  const std::string dir = "/proc/" + pid;
  if (reset) std::ofstream(dir + "/clear_refs") << "5";
  json::Json m = json::Json::object();
  std::ifstream in(dir + "/status");
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"VmRSS", "VmHWM"})
      if (line.rfind(std::string(key) + ":", 0) == 0)
        m[std::string(key) == "VmRSS" ? "rssKb" : "peakKb"] = std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return m;
}

std::vector<std::string> child_pids(const std::string& of = "self") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + of + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (std::string pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// A synthetic decoder for the benchmark: publishes changing pictures into a viewer's frame slot at `fps`,
// each stamped (first 8 luma bytes) with the wall-clock microseconds at which it was published.
void run_synthetic_viewer(std::shared_ptr<kiv::viewer::ViewerSession> s, std::uint32_t w, std::uint32_t h,
                          std::uint32_t fps) {
  std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size());
  std::uint32_t frame_number = 0;
  auto next = std::chrono::steady_clock::now();
  while (!s->closed->load()) {
    std::uint8_t shade = static_cast<std::uint8_t>(frame_number * 3);
    std::memset(y.data(), shade, y.size());
    std::memset(u.data(), 128, u.size());
    std::memset(v.data(), shade ^ 0x80, v.size());
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::memcpy(y.data(), &us, sizeof us);
    kiv::viewer::PictureView pic{w, h, y.data(), u.data(), v.data(), w, (w + 1) / 2};
    kiv::viewer::publish_picture(*s, pic, frame_number);
    next += std::chrono::microseconds(1'000'000 / fps);
    std::this_thread::sleep_until(next);
  }
}

std::string exe_name(const std::string& pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).filename().string();
}

// The largest peak of one process below this one, other than WebKit's own and copies of this one, while a call
// runs: the tool a command starts and its children. Sampled every few milliseconds; a peak is the process's own
// high-water mark, so only growth in its last moments can be missed. (getrusage's figure for ended children is
// no use here: a child's peak there includes the pages it shared with this program before its exec.)
struct ToolWatch {
  std::atomic<bool> stop{false};
  std::atomic<long> peak_kb{0};
  std::string peak_name;  // the watching thread's until it is joined
  std::thread thread;
};
std::unique_ptr<ToolWatch> g_watch;

void watch_tools(ToolWatch& w) {
  // A child between its fork and its exec is still a copy of this program, counted with this program's pages.
  const std::string self = exe_name("self");
  while (!w.stop) {
    std::vector<std::string> todo = child_pids();
    while (!todo.empty()) {
      std::string pid = todo.back();
      todo.pop_back();
      const std::string name = exe_name(pid);
      if (name.rfind("WebKit", 0) == 0 || name == self) continue;
      long kb = memory_of(pid, false).value("peakKb", 0L);
      if (kb > w.peak_kb) w.peak_kb = kb, w.peak_name = name;
      for (auto& c : child_pids(pid)) todo.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Commands of the host; true when the name was one of them.
bool host_command(Invocation& inv, const std::shared_ptr<kiv::viewer::ViewerRegistry>& viewers) {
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
  // The PDF benchmark: a fixture file as Base64, and the memory of this process, of its ended children and
  // of its web processes (the peaks reset on request, so that one call can be measured).
  if (n == "test_read_file") {
    auto path = inv.string_arg("path");
    if (!path) return reply.error(path.error().text()), true;
    std::ifstream in(*path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return reply.error("cannot read " + *path), true;
    return reply.ok(Body::json(json::Json(kiv::base64::encode(bytes)))), true;
  }
  if (n == "test_memory") {
    auto reset = inv.value_arg("reset");
    const bool clear = reset && *reset == json::Json(true);
    json::Json out = json::Json::object();
    out["self"] = memory_of("self", clear);
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    out["childrenMaxRssKb"] = ru.ru_maxrss;
    json::Json web = json::Json::array();
    for (const auto& pid : child_pids())
      if (exe_name(pid).rfind("WebKitWebProcess", 0) == 0) web.push_back(memory_of(pid, clear));
    out["web"] = web;
    if (g_watch) {
      g_watch->stop = true;
      g_watch->thread.join();
      out["toolPeakKb"] = g_watch->peak_kb.load();
      out["toolPeakName"] = g_watch->peak_name;
      g_watch.reset();
    }
    if (clear) {
      g_watch = std::make_unique<ToolWatch>();
      g_watch->thread = std::thread([w = g_watch.get()] { watch_tools(*w); });
    }
    return reply.ok(Body::json(out)), true;
  }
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
  if (n == "frame_packet") {
    // A frame packet of a picture of width x height whose bytes follow from `seed`, for byte-exact checks.
    auto w = inv.u32_arg("width");
    auto h = inv.u32_arg("height");
    auto seed = inv.u32_arg("seed");
    if (!w || !h || !seed) return reply.error("bad frame_packet"), true;
    runtime::spawn([call = std::move(inv), w = *w, h = *h, seed = *seed]() mutable -> runtime::Task<void> {
      std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
      std::vector<std::uint8_t> p(16 + std::size_t(w) * h + 2 * cw * ch);
      std::uint32_t head[4] = {w, h, seed, 0};
      std::memcpy(p.data(), head, sizeof head);
      for (std::size_t i = 16; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) & 0xff);
      call.reply().ok(Body::bytes(std::move(p)));
      co_return;
    });
    return true;
  }
  if (n == "test_set_clipboard") {
    // Another program takes the CLIPBOARD selection with these bytes (Base64): xclip on the host's display,
    // which stays in the background serving it. Answers once xclip's parent has returned.
    auto b64 = inv.string_arg("base64");
    auto bytes = b64 ? kiv::base64::decode_strict(*b64) : std::nullopt;
    auto target = inv.opt_string_arg("target");
    if (!bytes || !target) return reply.error("bad test_set_clipboard"), true;
    std::vector<std::string> argv{"/usr/bin/xclip", "-selection", "clipboard"};
    if (*target) argv.insert(argv.end(), {"-t", **target});
    static int n_clip = 0;
    auto file = std::filesystem::current_path() / ("clip-" + std::to_string(n_clip++));
    std::ofstream(file, std::ios::binary) << *bytes;
    argv.insert(argv.end(), {"-i", file.string()});
    kiv::thread::spawn("kiv-test-xclip", [call = std::move(inv), argv]() mutable {
      auto pid = kiv::os::spawn(argv, {});
      if (!pid) return (void)call.reply().error(pid.error().text());
      int status = 0;
      ::waitpid(*pid, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        call.reply().ok(Body::null());
      else
        call.reply().error("xclip failed");
    }).detach();
    return true;
  }
  if (n == "test_get_clipboard") {
    // What another program reads of the CLIPBOARD selection: xclip -o, waited for off the main loop, which must
    // stay free to answer it when this program owns the selection.
    kiv::thread::spawn("kiv-test-xclip", [call = std::move(inv)]() mutable {
      int fds[2];
      if (::pipe(fds) != 0) return (void)call.reply().error("pipe failed");
      kiv::os::SpawnOptions o;
      o.stdout_fd = fds[1];
      auto pid = kiv::os::spawn({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, o);
      ::close(fds[1]);
      std::string out;
      char buf[4096];
      for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(k));
      ::close(fds[0]);
      if (!pid) return (void)call.reply().error(pid.error().text());
      int status = 0;
      ::waitpid(*pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return (void)call.reply().error("xclip failed");
      call.reply().ok(Body::json(json::Json(kiv::text::utf8_lossy(out))));
    }).detach();
    return true;
  }
  if (n == "test_loads") {
    // How many times a page has asked: 1 for the first load, 2 after the web process was killed, ...
    static int loads = 0;
    return reply.ok(Body::json(json::Json(++loads))), true;
  }
  if (n == "test_kill_web_process") {
    // A crash of the page's web process, as the kernel would end it.
    auto pids = web_processes();
    for (int pid : pids) ::kill(pid, SIGKILL);
    say("KILLED-WEB-PROCESSES " + std::to_string(pids.size()));
    return reply.ok(Body::json(json::Json(pids.size()))), true;
  }
  if (n == "test_cpu") {
    // CPU seconds so far: the whole program, its main thread, and its web processes.
    json::OJson j = json::OJson::object();
    auto self = proc_stat("/proc/self/stat");
    auto main_thread = proc_stat("/proc/self/task/" + std::to_string(::getpid()) + "/stat");
    double web = 0;
    for (int pid : web_processes())
      if (auto st = proc_stat("/proc/" + std::to_string(pid) + "/stat")) web += st->cpu;
    j["program"] = self ? self->cpu : -1.0;
    j["mainThread"] = main_thread ? main_thread->cpu : -1.0;
    j["web"] = web;
    return reply.ok(Body::json(j)), true;
  }
  if (n == "test_synthetic_viewer") {
    auto id = inv.string_arg("viewerId");
    auto w = inv.u32_arg("width");
    auto h = inv.u32_arg("height");
    auto fps = inv.u32_arg("fps");
    if (!id || !w || !h || !fps || *fps == 0) return reply.error("bad test_synthetic_viewer"), true;
    runtime::spawn(
        [call = std::move(inv), reg = viewers, id = *id, w = *w, h = *h, fps = *fps]() mutable -> runtime::Task<void> {
          auto session = std::make_shared<kiv::viewer::ViewerSession>();
          {
            auto lock = reg->lock();
            auto map = co_await std::move(lock);
            if (auto old = map->find(id); old != map->end()) old->second->closed->store(true);
            (*map)[id] = session;
          }
          std::thread([session, w, h, fps] { run_synthetic_viewer(session, w, h, fps); }).detach();
          call.reply().ok(Body::null());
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
    // Every window hears when the call has arrived and when its reply has gone, so that a page waits for those
    // moments rather than for a time.
    auto app = *inv.app();
    app.emit("slow-started", "null");
    runtime::spawn([call = std::move(inv), app]() mutable -> runtime::Task<void> {
      auto ms = call.u32_arg("ms");
      auto wait = runtime::sleep_for(std::chrono::milliseconds(ms ? *ms : 1000));
      co_await std::move(wait);
      call.reply().ok(Body::json(json::Json("late")));
      say("SLOW-REPLIED");
      app.emit("slow-replied", "null");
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
  // KIV_TEST_COMPOSITING=0: the window as the viewer's is made, painted without compositing layers.
  w.compositing = kiv::env::get("KIV_TEST_COMPOSITING").value_or("1") != "0";
  if (auto size = kiv::env::get("KIV_TEST_SIZE")) {
    unsigned width = 0, height = 0;
    if (std::sscanf(size->c_str(), "%ux%u", &width, &height) == 2) w.width = width, w.height = height;
  }
  ctx.settings.windows.push_back(w);
  // The frame path: the extension built beside the program, unless a test names another folder.
  ctx.settings.web_extensions_dir = kiv::env::get("KIV_TEST_EXTENSIONS_DIR").value_or(KIV_TEST_WEB_EXTENSIONS_DIR);
  ctx.settings.frame_commands = {"viewer_next_frame", "frame", "frame_packet"};
  // KIV_TEST_UI: the product's own web UI instead of the test pages.
  ctx.assets = kiv::env::get("KIV_TEST_UI") ? &kiv_ui_asset_table() : &kiv_shell_test_asset_table();
  ctx.permissions.windows = {"main", "session-*"};
  ctx.permissions.granted = {
      "plugin:app|version",          "plugin:event|listen",           "plugin:event|unlisten",
      "plugin:event|emit",           "plugin:event|emit_to",          "plugin:window|destroy",
      "plugin:window|close",         "plugin:window|get_all_windows", "plugin:webview|create_webview_window",
      "plugin:process|restart",      "plugin:clipboard|read_text",    "plugin:clipboard|write_text",
      "plugin:clipboard|watch_text", "plugin:clipboard|unwatch_text"};

  kiv::shell::Builder b;
  b.plugin(kiv::shell::process_plugin());
  auto viewers = std::make_shared<kiv::viewer::ViewerRegistry>();
  auto speed = std::make_shared<kiv::speedtest::SpeedTestState>();
  speed->settings = kiv::speedtest::default_settings();
  if (auto url = kiv::env::get("KIV_TEST_SPEEDTEST_URL")) {
    speed->settings.base_url = *url;
    speed->settings.download_s = 1.0;
    speed->settings.upload_s = 1.0;
  }
  auto table = std::make_shared<const kiv::agent::CommandTable>(kiv::agent::CommandDeps{
      .state = state,
      .reconnect = std::make_shared<runtime::Notify>(),
      .secrets = std::make_shared<kiv::session_crypto::SessionSecrets>(),
      .viewers = viewers,
      .calls = std::make_shared<kiv::call::CallRegistry>(),
      .wa_host = std::make_shared<kiv::whatsapp::WaHost>(),
      .speedtest = speed,
  });
  // The benchmark's synthetic viewers, a command of this host, use the registry the agent's commands use.
  b.invoke_handler([table, viewers](Invocation& inv) { return host_command(inv, viewers) || table->dispatch(inv); });
  b.on_webview_created([](kiv::shell::AppHandle& app, const kiv::shell::WebView& wv) {
    // Fake cameras and microphones for the media cases.
    WebKitWebView* view = kiv::shell::native_view(app, wv.label);
    say("AUTOMATION " + wv.label + " " + (webkit_web_view_is_controlled_by_automation(view) ? "on" : "off"));
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    kiv::shell::configure_webview_media(app, wv);
    if (auto watch = kiv::env::get("KIV_TEST_WATCH")) install_watch(view, *watch);
    // KIV_TEST_CLOSE_EARLY: the window is closed in the loop's first round, before the set-up hook, as a close
    // request that is already waiting when the loop starts.
    if (kiv::env::get("KIV_TEST_CLOSE_EARLY"))
      kiv::shell::run_on_main([w = gtk_widget_get_toplevel(GTK_WIDGET(view))] { gtk_widget_destroy(w); });
  });
  b.on_permission(kiv::shell::on_media_permission);
  b.on_external_link([](const std::string& uri) {
    say("EXTERNAL " + uri);
    if (auto& app = set_up_app()) app->emit("external-link", json::dump(json::Json(uri)));
  });
  b.setup([](kiv::shell::AppHandle& app) {
    set_up_app() = app;
    say("SETUP");
  });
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
