// The streaming HTTP client against the loopback speed-test stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "backend/http_multi.hpp"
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

}  // namespace
}  // namespace kiv::backend
