/*
 * Sends WebDriver commands as JSON over HTTP to a WebKitWebDriver child process on a loopback port
 * and unwraps the replies. The constructor starts the driver and repeats the session request until
 * it gets an answer; the session path kept from it prefixes the later commands. Steps on an
 * element first turn the selector into an element id, and a failed one is recorded as a test
 * failure without stopping the test. end closes the session, then the driver, then a program that
 * is still there.
 */
#include "support/webdriver.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "backend/http_client.hpp"
#include "common/base64.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
// The key under which the WebDriver standard puts an element's id in a reply.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// The kernel lists here, separated by spaces, the direct children started by the process's main
// thread; grandchildren are not among them.
std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

}  // namespace

DriverHome::DriverHome() {
  fs::create_directories(home / ".config");
  // $HOME is written as it stands: whoever reads the file resolves it against the HOME that env()
  // sets.
  write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
}

std::map<std::string, std::optional<std::string>> DriverHome::env(const std::string& display,
                                                                  const std::string& backend) const {
  auto env = program_env(display, dir, backend);
  env["HOME"] = home.string();
  env["KIV_WEBDRIVER_AUTOMATION"] = "1";
  env["XDG_DATA_HOME"] = std::nullopt;
  env["XDG_CACHE_HOME"] = std::nullopt;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

// The path is made canonical because program_pid() and end() compare it with /proc/<pid>/exe,
// which links to the resolved file. port_ is declared before driver_, so it is set when the
// driver's command line is built.
Driver::Driver(const fs::path& program, const std::map<std::string, std::optional<std::string>>& env,
               const fs::path& log)
    : program_(fs::canonical(program)),
      port_(free_tcp_port()),
      driver_({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, log) {
  const J caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", J::array()}}}}}}}};
  // The driver's port opens a moment after it starts; the program then needs a while on a busy machine.
  J r;
  wait_until(
      [&] {
        r = call("POST", "/session", caps, 120s);
        // An error reply ends the wait as a session does: the driver has answered, and only a
        // missing answer is worth another try.
        return r.contains("sessionId") || r.contains("error");
      },
      60s);
  if (!r.contains("sessionId")) {
    // A constructor that throws gets no destructor call, so a program the driver has already
    // launched must be ended here.
    end();
    throw std::runtime_error("no WebDriver session: " + json::dump(r));
  }
  session_ = "/session/" + r["sessionId"].get<std::string>();
}

Driver::~Driver() { end(); }

Driver::J Driver::script(const std::string& body, const J& args) {
  return call("POST", session_ + "/execute/sync", {{"script", body}, {"args", args}}, 60s);
}

Driver::J Driver::script_async(const std::string& body, const J& args, std::chrono::seconds limit) {
  call("POST", session_ + "/timeouts", {{"script", limit.count() * 1000}}, 30s);
  // The HTTP limit is 30 s longer than the script's own, so the driver can still report a script
  // timeout: a limit of 120 s sets 120000 ms there and waits 150 s here.
  return call("POST", session_ + "/execute/async", {{"script", body}, {"args", args}}, limit + 30s);
}

bool Driver::wait_for(const std::string& body, std::chrono::seconds limit, const J& args) {
  // Only the JSON value true ends the wait; 1, a string, null or an error object means another
  // poll.
  return wait_until([&] { return script(body, args) == J(true); }, limit);
}

std::string Driver::element(const std::string& css) {
  auto el = call("POST", session_ + "/element", {{"using", "css selector"}, {"value", css}}, 30s);
  EXPECT_TRUE(el.is_object() && el.contains(kElement)) << css << ": " << json::dump(el);
  // After a failed lookup the caller still gets an id to build its path with, and the driver
  // refuses that command in turn.
  return el.is_object() && el.contains(kElement) ? el[kElement].get<std::string>() : std::string("none");
}

void Driver::click(const std::string& css) {
  auto r = call("POST", session_ + "/element/" + element(css) + "/click", J::object(), 30s);
  EXPECT_TRUE(r.is_null()) << css << ": " << json::dump(r);
}

void Driver::type(const std::string& css, const std::string& text, bool clear) {
  const std::string id = element(css);
  if (clear) call("POST", session_ + "/element/" + id + "/clear", J::object(), 30s);
  auto r = call("POST", session_ + "/element/" + id + "/value", {{"text", text}}, 30s);
  EXPECT_TRUE(r.is_null()) << css << ": " << json::dump(r);
}

void Driver::actions(const J& sources) {
  auto r = call("POST", session_ + "/actions", {{"actions", sources}}, 60s);
  EXPECT_TRUE(r.is_null()) << json::dump(r);
  call("DELETE", session_ + "/actions", nullptr, 30s);
}

void Driver::pick_file(const std::string& css, const fs::path& file) {
  // By the WebDriver rules, text sent to a file input is taken as the path of the file to select,
  // so no chooser window has to be handled.
  auto r = call("POST", session_ + "/element/" + element(css) + "/value", {{"text", file.string()}}, 30s);
  EXPECT_TRUE(r.is_null()) << css << ": " << json::dump(r);
}

std::string Driver::screenshot() {
  auto r = call("GET", session_ + "/screenshot", nullptr, 60s);
  auto png = r.is_string() ? base64::decode_strict(r.get<std::string>()) : std::nullopt;
  return png.value_or("");
}

std::string Driver::text() {
  auto r = script("return document.body.innerText");
  return r.is_string() ? r.get<std::string>() : std::string();
}

pid_t Driver::program_pid() const {
  for (pid_t p : children(driver_.pid())) {
    // With an error code, a process that ends during the loop gives an empty path, which does not
    // match, instead of an exception.
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == program_) return p;
  }
  return 0;
}

Driver::J Driver::call(const std::string& method, const std::string& path, const J& body, std::chrono::seconds limit) {
  backend::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  req.timeout = limit;
  // null stands for no body, as GET and DELETE are sent; a POST without parameters passes an empty
  // object, since the standard wants a JSON object there.
  if (!body.is_null()) {
    req.body = json::dump(body);
    req.headers = {{"Content-Type", "application/json"}};
  }
  auto r = backend::perform_http(req);
  if (!r) return J();
  auto j = json::parse(r->body);
  if (!j || !j->is_object() || !j->contains("value")) return J();
  // The HTTP status is not looked at: {"value":{"error":"no such element"}} gives the inner
  // object, which callers tell from a result by its shape.
  return (*j)["value"];
}

// Ending the session closes the program's window, which ends the program; one that is still there once the
// driver has gone (a failed step, a session that never started) is ended here, so it does not outlive the test.
void Driver::end() {
  // Read before the driver stops: once it is gone, its list of children is gone too.
  const auto launched = children(driver_.pid());
  if (!session_.empty()) call("DELETE", session_, nullptr, 30s);
  session_.clear();
  driver_.stop();
  for (pid_t p : launched) {
    std::error_code ec;
    // The executable is checked again, so that a process id now used by another program is not
    // killed.
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == program_) ::kill(p, SIGKILL);
  }
}

}  // namespace kiv::test
