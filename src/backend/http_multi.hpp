#pragma once
// Many HTTP(S) transfers at once on one libcurl multi handle, driven by a thread of its own: the same strict
// URL and TLS set-up as perform_http, a connection cache shared by the transfers, bodies streamed piece by
// piece to the caller and request bodies sent from a shared buffer without a copy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kiv::backend {

struct MultiSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  long max_idle_connections = 12;  // connections kept open for reuse
};

struct StreamRequest {
  std::string method = "GET";  // GET, or POST with `body`
  std::string url;
  std::shared_ptr<const std::vector<char>> body;  // sent as it is; kept alive by the transfer
  std::chrono::milliseconds timeout{0};           // for the whole transfer; 0: none
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // names in lower case, in arrival order

// Called on the client's thread; each may be empty.
struct StreamEvents {
  // The head of the final response: status and headers.
  std::function<void(long status, const HeaderList& headers)> on_head;
  // One piece of the body; false ends the transfer (as a failure).
  std::function<bool(std::string_view piece)> on_data;
  // The request body's bytes that have left this machine so far, as they go (a running total, about every 50 ms
  // on the client's thread): those handed to the connection less those still in the system's send queue, which
  // the far end has not acknowledged. A report may be lower than the one before it.
  std::function<void(std::uint64_t sent)> on_sent;
  // The end, exactly once: nullopt when the transfer completed, else the client's description of the failure.
  // `head_seen` tells whether the response head had arrived.
  std::function<void(std::optional<std::string> error, bool head_seen)> on_done;
};

class HttpMulti {
 public:
  using TransferId = std::uint64_t;
  static Result<std::shared_ptr<HttpMulti>> create(MultiSettings settings);
  ~HttpMulti();
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Starts a transfer from any thread; an error for a request that cannot be built (its URL, its method).
  Result<TransferId> start(StreamRequest request, StreamEvents events);
  // Ends a transfer from any thread; its on_done reports "cancelled" unless it had ended already.
  void cancel(TransferId id);

  struct Impl;

 private:
  explicit HttpMulti(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::backend
