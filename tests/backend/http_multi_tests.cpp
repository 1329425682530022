// The HTTP clients against the loopback speed-test stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include "backend/http_client.hpp"
#include "backend/http_multi.hpp"
#include "common/panic.hpp"
#include "peers/tool_services.hpp"
#include "support/test_support.hpp"

namespace kiv::backend {
namespace {

namespace fs = std::filesystem;

// The process's open sockets, and whether a thread of the given name is still alive.
int open_sockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}
bool thread_alive(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Dropped from the callback of its last transfer, the client still frees its multi handle and its idle
// connections once its thread has ended (LeakSanitizer checks the memory; the sockets are counted here).
TEST(HttpMulti, DroppedFromItsOwnCallbackFreesEverything) {
  test::ToolServices services;
  ASSERT_FALSE(thread_alive("kiv-http-multi"));
  const int sockets_before = open_sockets();
  auto made = HttpMulti::create({});
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::shared_ptr<HttpMulti> client = std::move(made).value();
  std::mutex mutex;
  std::promise<std::optional<std::string>> first, second;
  StreamEvents one;
  one.on_done = [&](std::optional<std::string> error, bool) { first.set_value(std::move(error)); };
  ASSERT_TRUE(client->start({"GET", services.base_url() + "/__down?bytes=100000", nullptr, {}}, std::move(one)).ok());
  ASSERT_EQ(first.get_future().get(), std::nullopt);
  // The first connection is idle in the cache now; the second transfer's end drops the last owner.
  StreamEvents two;
  std::size_t bytes = 0;
  two.on_data = [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  two.on_done = [&](std::optional<std::string> error, bool) {
    std::shared_ptr<HttpMulti> last;
    {
      std::lock_guard lk(mutex);
      last = std::move(client);
    }
    last.reset();
    second.set_value(std::move(error));
  };
  {
    // Held until start returns, so that the callback cannot drop the client under it.
    std::lock_guard lk(mutex);
    ASSERT_TRUE(client->start({"GET", services.base_url() + "/__down?bytes=1000", nullptr, {}}, std::move(two)).ok());
  }
  ASSERT_EQ(second.get_future().get(), std::nullopt);
  EXPECT_EQ(bytes, 1000u);
  EXPECT_TRUE(test::wait_until([] { return !thread_alive("kiv-http-multi"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(test::wait_until([&] { return open_sockets() <= sockets_before; }, std::chrono::seconds(30)))
      << open_sockets() << " sockets open, " << sockets_before << " before";
}

std::mutex g_faults_mutex;
std::vector<std::string> g_faults;
void record_fault(const std::string&, const std::string& description) {
  std::lock_guard lk(g_faults_mutex);
  g_faults.push_back(description);
}
std::vector<std::string> faults() {
  std::lock_guard lk(g_faults_mutex);
  return g_faults;
}

// A callback of the caller that throws inside libcurl's write callback: the fault is reported as a panic, never
// unwound through libcurl; the transfer fails, and the client goes on serving others.
TEST(HttpMulti, ACallbackThatThrowsFailsItsTransferOnly) {
  test::ToolServices services;
  panic::set_hook(&record_fault);
  auto made = HttpMulti::create({});
  ASSERT_TRUE(made.ok());
  auto client = std::move(made).value();
  std::promise<std::optional<std::string>> broken, fine;
  StreamEvents bad;
  bad.on_data = [](std::string_view) -> bool { throw std::runtime_error("the caller's callback broke"); };
  bad.on_done = [&](std::optional<std::string> error, bool) { broken.set_value(std::move(error)); };
  ASSERT_TRUE(client->start({"GET", services.base_url() + "/__down?bytes=5000", nullptr, {}}, std::move(bad)).ok());
  auto f = broken.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get().has_value());
  StreamEvents good;
  good.on_done = [&](std::optional<std::string> error, bool) { fine.set_value(std::move(error)); };
  ASSERT_TRUE(client->start({"GET", services.base_url() + "/__down?bytes=5000", nullptr, {}}, std::move(good)).ok());
  auto g = fine.get_future();
  ASSERT_EQ(g.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(g.get(), std::nullopt);
  client.reset();
  panic::set_hook(nullptr);
  auto seen = faults();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("the caller's callback broke"), std::string::npos) << seen[0];
}

// The same for the one-shot client: a progress callback that throws ends the request with an error.
TEST(HttpClient, AProgressCallbackThatThrowsFailsTheRequest) {
  test::ToolServices services;
  {
    std::lock_guard lk(g_faults_mutex);
    g_faults.clear();
  }
  panic::set_hook(&record_fault);
  HttpRequest rq;
  rq.method = "GET";
  rq.url = services.base_url() + "/__down?bytes=5000";
  rq.on_progress = [](std::uint64_t, std::uint64_t) -> bool { throw std::runtime_error("progress broke"); };
  auto r = perform_http(rq);
  EXPECT_TRUE(!r.ok() || !r->body_read);
  rq.on_progress = {};
  auto again = perform_http(rq);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->body.size(), 5000u);
  panic::set_hook(nullptr);
  auto seen = faults();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("progress broke"), std::string::npos) << seen[0];
}

}  // namespace
}  // namespace kiv::backend
