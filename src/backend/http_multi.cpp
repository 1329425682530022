#include "backend/http_multi.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backend/curl_setup.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"

namespace kiv::backend {

namespace {

struct Transfer {
  HttpMulti::TransferId id = 0;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers_out = nullptr;
  StreamRequest request;
  StreamEvents events;
  HeaderList headers;
  bool in_head = true;
  bool head_seen = false;
  long status = 0;
  bool done = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection's, once an upload report looked for it

  // The easy handle goes first, since it refers to the URL and the header list. A handle that was
  // added to the multi handle must have been removed from it by now.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (url) curl_url_cleanup(url);
    if (headers_out) curl_slist_free_all(headers_out);
  }
};

// The line end goes as well: " text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  return panic::c_callback<size_t>(0, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response head (after a 1xx one, too): its headers replace what came before.
      t->headers.clear();
      t->in_head = true;
      return size * n;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (t->in_head && code >= 200) {
        t->in_head = false;
        t->head_seen = true;
        t->status = code;
        if (t->events.on_head) t->events.on_head(code, t->headers);
      }
      return size * n;
    }
    if (!t->in_head) return size * n;  // trailers
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    t->headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    return size * n;
  });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  return panic::c_callback<size_t>(0, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(user);
    if (size * n == 0) return 0;
    if (t->events.on_data && !t->events.on_data(std::string_view(data, size * n))) return 0;  // ends the transfer
    return size * n;
  });
}

// The sockets of the client's connections, so that an upload's own can be found while it runs (libcurl names a
// transfer's socket only once it has ended). Touched on the client's thread only, from libcurl's callbacks.
struct Sockets {
  std::unordered_set<curl_socket_t> open;
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  const bool kept = panic::c_callback(false, [&] {
    static_cast<Sockets*>(user)->open.insert(fd);
    return true;
  });
  if (kept) return fd;
  ::close(fd);
  return CURL_SOCKET_BAD;
}

int close_socket(void* user, curl_socket_t fd) {
  static_cast<Sockets*>(user)->open.erase(fd);  // erasing a key does not throw
  return ::close(fd);
}

// The local port of a TCP socket, or 0.
long local_port(curl_socket_t fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

// Tells a transfer how much of its body has left this machine: handed to the connection, less what still waits in
// the system's send queue (on a slow link a good part of a body does). Nothing is told while its socket is unknown.
void report_sent(Transfer& t, const Sockets& sockets) {
  curl_off_t handed = 0;
  long port = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &handed) != CURLE_OK || handed <= 0) return;
  if (curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0) return;
  if (t.socket == CURL_SOCKET_BAD || !sockets.open.contains(t.socket) || local_port(t.socket) != port) {
    t.socket = CURL_SOCKET_BAD;
    for (auto fd : sockets.open)
      if (local_port(fd) == port) t.socket = fd;
    if (t.socket == CURL_SOCKET_BAD) return;
  }
  int queued = 0;
  if (::ioctl(t.socket, SIOCOUTQ, &queued) != 0) return;
  auto sent = static_cast<std::uint64_t>(handed);
  t.events.on_sent(sent - std::min(sent, static_cast<std::uint64_t>(std::max(queued, 0))));
}

}  // namespace

// How often a transfer that follows its upload hears of it.
constexpr int kSentPeriodMs = 50;

struct HttpMulti::Impl {
  MultiSettings settings;
  CURLM* multi = nullptr;
  std::thread thread;
  std::thread::id thread_id;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> to_add;  // under mutex
  std::vector<TransferId> to_cancel;             // under mutex
  std::atomic<TransferId> next_id{1};
  std::unordered_map<TransferId, std::unique_ptr<Transfer>> active;  // the client's thread only
  Sockets sockets;

  // Set by the owner's destructor when it runs on the client's own thread: the thread then frees everything.
  bool orphaned = false;  // the client's thread only

  // What the multi handle holds once the thread has ended: requests never added, the idle connections.
  void release() {
    {
      std::lock_guard lk(mutex);
      to_add.clear();
    }
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  // Ends a transfer and calls on_done, at most once thanks to `done`. The other callbacks are
  // cleared first, so what they captured is released before on_done runs. The caller still has to
  // erase the transfer from `active`.
  void finish(Transfer& t, std::optional<std::string> error) {
    if (t.done) return;
    t.done = true;
    curl_multi_remove_handle(multi, t.easy);
    auto done = std::move(t.events.on_done);
    t.events = {};
    if (done) done(std::move(error), t.head_seen);
  }

  void run() {
    while (!stopping.load()) {
      std::deque<std::unique_ptr<Transfer>> adds;
      std::vector<TransferId> cancels;
      {
        std::lock_guard lk(mutex);
        adds.swap(to_add);
        cancels.swap(to_cancel);
      }
      for (auto& t : adds) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          Transfer& ref = *t;
          ref.done = true;
          auto done = std::move(ref.events.on_done);
          ref.events = {};
          if (done) done(std::string("failed to start the request"), false);
          continue;
        }
        active.emplace(t->id, std::move(t));
      }
      for (auto id : cancels) {
        auto it = active.find(id);
        if (it == active.end()) continue;
        finish(*it->second, std::string("cancelled"));
        active.erase(it);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
        if (!t) continue;
        CURLcode rc = m->data.result;
        std::optional<std::string> error;
        if (rc != CURLE_OK) error = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(rc));
        TransferId id = t->id;
        finish(*t, std::move(error));
        active.erase(id);
      }
      // The send queue drains without waking the client, so uploads are looked at on a short period of their own.
      bool sending = false;
      for (auto& [id, t] : active) {
        if (!t->events.on_sent) continue;
        report_sent(*t, sockets);
        sending = true;
      }
      curl_multi_poll(multi, nullptr, 0, sending ? kSentPeriodMs : 1000, nullptr);
    }
    for (auto& [id, t] : active) curl_multi_remove_handle(multi, t->easy);
    active.clear();
  }
};

HttpMulti::HttpMulti(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<HttpMulti>> HttpMulti::create(MultiSettings settings) {
  detail::curl_global_once();
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->multi = curl_multi_init();
  if (!impl->multi) return Error("failed to build the HTTP client");
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, impl->settings.max_idle_connections);
  std::shared_ptr<HttpMulti> client(new HttpMulti(std::move(impl)));
  Impl* p = client->impl_.get();
  try {
    p->thread = thread::spawn("kiv-http-multi", [p] {
      p->run();
      if (p->orphaned) {
        p->release();
        delete p;
      }
    });
  } catch (const std::exception& e) {
    return make_error("failed to build the HTTP client: {}", e.what());
  }
  p->thread_id = p->thread.get_id();
  return client;
}

HttpMulti::~HttpMulti() {
  impl_->stopping = true;
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) {
    if (std::this_thread::get_id() == impl_->thread.get_id()) {
      // Dropped from one of its own callbacks: the thread ends after this turn and frees what it holds.
      impl_->orphaned = true;
      impl_->thread.detach();
      (void)impl_.release();  // the thread owns it from now on
      return;
    }
    impl_->thread.join();
  }
  impl_->release();
}

Result<HttpMulti::TransferId> HttpMulti::start(StreamRequest rq, StreamEvents ev) {
  if (rq.method != "GET" && rq.method != "POST") return Error("invalid HTTP method");
  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  t->url = curl_url();
  if (!t->easy || !t->url) return Error("failed to build the request");
  CURL* c = t->easy;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  if (auto r = detail::setup_easy(c, t->url, rq.url); !r) return r.error();
  curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
  if (!impl_->settings.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, impl_->settings.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &impl_->sockets);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &impl_->sockets);
  if (rq.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    static const std::vector<char> kEmpty;
    const std::vector<char>& b = rq.body ? *rq.body : kEmpty;
    // POSTFIELDS keeps the pointer: the shared buffer is sent as it is, never copied.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    // No "Expect: 100-continue" round trip before each body.
    t->headers_out = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers_out);
  }
  t->request = std::move(rq);
  t->events = std::move(ev);
  t->id = impl_->next_id.fetch_add(1);
  TransferId id = t->id;
  {
    std::lock_guard lk(impl_->mutex);
    impl_->to_add.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi);
  return id;
}

// Only queues the id and returns at once; on_done follows on the client's thread with the error
// "cancelled" if the transfer is still active there.
void HttpMulti::cancel(TransferId id) {
  {
    std::lock_guard lk(impl_->mutex);
    impl_->to_cancel.push_back(id);
  }
  curl_multi_wakeup(impl_->multi);
}

}  // namespace kiv::backend
