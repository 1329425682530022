#pragma once
// One call of a command from a page: its name, its arguments (a JSON object or a raw byte body), the request
// headers, the calling window and the reply handle that answers it once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/strict_json.hpp"

namespace kiv::shell {

class AppHandle;

// A success body: JSON text or raw bytes (an empty byte body is a valid reply).
class Body {
 public:
  static Body json_text(std::string text) { return Body(Kind::json, std::move(text), {}); }
  template <class J>
  static Body json(const J& value) {
    return json_text(kiv::json::dump(value));
  }
  static Body null() { return json_text("null"); }
  static Body bytes(std::vector<std::uint8_t> data) { return Body(Kind::bytes, {}, std::move(data)); }

  bool is_json() const { return kind_ == Kind::json; }
  const std::string& text() const { return text_; }
  const std::vector<std::uint8_t>& data() const { return data_; }
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  enum class Kind { json, bytes };
  Body(Kind k, std::string t, std::vector<std::uint8_t> d) : kind_(k), text_(std::move(t)), data_(std::move(d)) {}
  Kind kind_;
  std::string text_;
  std::vector<std::uint8_t> data_;
};

// What reaches the page: a body, or an error text (sent as a JSON string with a non-2xx status).
struct Response {
  bool ok = true;
  std::optional<Body> body;  // set when ok
  std::string error;         // set when !ok
};

// Answers one call exactly once, from any thread. A reply handle dropped without an answer answers with an
// error, so a page never waits for ever on a command that failed inside.
class Reply {
 public:
  using Sink = std::function<void(Response)>;
  Reply() = default;
  Reply(std::string command, Sink sink);

  // Each returns false when the call was answered already.
  bool send(Result<Body> result);
  bool ok(Body body) { return send(std::move(body)); }
  bool error(std::string text) { return send(Error(std::move(text))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The page side of a per-call event channel: delivers JSON texts to the callback the page registered.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Queues one JSON text for callback `id`; false when the page is gone. Safe from any thread; texts sent
  // from one thread arrive in order.
  virtual bool deliver(std::uint64_t id, std::string json_text) = 0;
};

// An event channel handed to a command as an argument.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<ChannelSink> sink, std::uint64_t id) : sink_(std::move(sink)), id_(id) {}
  std::uint64_t id() const { return id_; }
  // Sends one event (a compact JSON text); false when the page has gone away.
  bool send(std::string json_text) const { return sink_ && sink_->deliver(id_, std::move(json_text)); }
  template <class J>
  bool send_json(const J& value) const {
    return send(kiv::json::dump(value));
  }

 private:
  std::shared_ptr<ChannelSink> sink_;
  std::uint64_t id_ = 0;
};

// How a channel reference is written in the JSON arguments by the page's bridge module.
inline constexpr std::string_view kChannelPrefix = "__KIV_CHANNEL__:";

class Invocation {
 public:
  using Headers = std::map<std::string, std::string>;  // names in lower case

  // A call with JSON arguments (an object; anything else counts as no arguments).
  Invocation(std::string name, json::Json args, Reply reply);
  // A call with a raw byte body.
  Invocation(std::string name, std::vector<std::uint8_t> body, Headers headers, Reply reply);

  const std::string& name() const { return name_; }
  bool is_raw() const { return raw_; }
  const json::Json& args() const { return args_; }
  const std::vector<std::uint8_t>& body() const { return body_; }
  std::vector<std::uint8_t> take_body() { return std::move(body_); }
  const Headers& headers() const { return headers_; }
  // The request's headers, for a call with JSON arguments (a raw call has them from the start).
  void set_headers(const Headers& headers);
  std::optional<std::string> header(std::string_view name) const;

  // The calling window and application; set by the shell.
  const std::string& window_label() const { return window_label_; }
  const AppHandle* app() const { return app_.get(); }
  Reply& reply() { return reply_; }

  void set_origin(std::string window_label, std::shared_ptr<AppHandle> app, std::shared_ptr<ChannelSink> channels);

  // Arguments, by the shell's rules: a bytes payload, a missing key and a value of the wrong type each give
  // the shell's own error text.
  template <class T, class F>
  Result<T> arg_with(std::string_view key, F&& convert) const {
    auto v = lookup(key, false);
    if (!v) return v.error();
    Result<T> r = convert(**v);
    if (!r) return invalid_arg(key, r.error().text());
    return r;
  }
  Result<std::string> string_arg(std::string_view key) const;
  Result<bool> bool_arg(std::string_view key) const;
  Result<std::uint32_t> u32_arg(std::string_view key) const;
  Result<json::Json> value_arg(std::string_view key) const;
  // Text that may also be null or left out.
  Result<std::optional<std::string>> opt_string_arg(std::string_view key) const;
  Result<Channel> channel_arg(std::string_view key) const;

  Error invalid_arg(std::string_view key, std::string_view why) const;

 private:
  // The value under `key`: an error for a bytes payload or (unless optional) a missing key; nullptr when an
  // optional key is missing.
  Result<const json::Json*> lookup(std::string_view key, bool optional) const;

  std::string name_;
  bool raw_ = false;
  json::Json args_;
  std::vector<std::uint8_t> body_;
  Headers headers_;
  std::string window_label_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<ChannelSink> channels_;
  Reply reply_;
};

// A call's JSON arguments, read with the strict reader: text that is not one JSON value gives "invalid JSON
// arguments for command ..."; a key given twice anywhere in them is an invalid argument of the top-level key it
// is under, for every command, so that the last value never silently wins.
Result<json::Json> read_json_args(std::string_view command, std::string_view text);
// The invalid-argument error for a key given twice: `pointer` is where json::parse found it, relative to the
// arguments ("" for their top level, "/options" inside "options"); `strict_error` is the strict reader's text for
// the same arguments ("duplicate field `k`"), which names the key.
Error duplicated_arg_error(std::string_view command, std::string_view pointer, std::string_view strict_error);

// The application's invoke handler: true when it took the call (and will answer it).
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace kiv::shell
