#include "shell/invocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kiv::shell {

namespace {
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

struct Reply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  bool answer(Response r) {
    // The exchange lets just one of several racing threads see false and go on to the sink; the
    // others return false.
    if (done.exchange(true)) return false;
    if (sink) sink(std::move(r));
    return true;
  }
  // Runs when the last Reply copy goes. done is still false if a handler returned early without
  // answering.
  ~State() {
    if (!done.load()) {
      Response r;
      r.ok = false;
      r.error = fmt::format("command {} ended without a reply", command);
      answer(std::move(r));
    }
  }
};

Reply::Reply(std::string command, Sink sink) : s_(std::make_shared<State>()) {
  s_->command = std::move(command);
  s_->sink = std::move(sink);
}

// An empty handle, default-made or moved from, has no State and returns false as if the call were
// already answered.
bool Reply::send(Result<Body> result) {
  if (!s_) return false;
  Response r;
  if (result.ok()) {
    r.ok = true;
    r.body = std::move(result).value();
  } else {
    r.ok = false;
    r.error = result.error().text();
  }
  return s_->answer(std::move(r));
}

bool Reply::answered() const { return !s_ || s_->done.load(); }

Invocation::Invocation(std::string name, json::Json args, Reply reply)
    : name_(std::move(name)),
      args_(args.is_object() ? std::move(args) : json::Json::object()),
      reply_(std::move(reply)) {}

Invocation::Invocation(std::string name, std::vector<std::uint8_t> body, Headers headers, Reply reply)
    : name_(std::move(name)),
      raw_(true),
      args_(json::Json::object()),
      body_(std::move(body)),
      reply_(std::move(reply)) {
  // Names are folded here and again in header(), so "Content-Type" and "content-type" find the
  // same entry.
  for (auto& [k, v] : headers) headers_[ascii_lower(k)] = v;
}

void Invocation::set_headers(const Headers& headers) {
  headers_.clear();
  for (auto& [k, v] : headers) headers_[ascii_lower(k)] = v;
}

std::optional<std::string> Invocation::header(std::string_view name) const {
  auto it = headers_.find(ascii_lower(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

void Invocation::set_origin(std::string window_label, std::shared_ptr<AppHandle> app,
                            std::shared_ptr<ChannelSink> channels) {
  window_label_ = std::move(window_label);
  app_ = std::move(app);
  channels_ = std::move(channels);
}

Error Invocation::invalid_arg(std::string_view key, std::string_view why) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, name_, why));
}

Result<json::Json> read_json_args(std::string_view command, std::string_view text) {
  std::vector<std::string> duplicated_in;
  auto args = json::parse(text, duplicated_in);
  if (!args) return Error(fmt::format("invalid JSON arguments for command {}: {}", command, args.error().text()));
  if (duplicated_in.empty()) return args;
  auto strict = json::parse(text, json::Duplicates::reject);
  return duplicated_arg_error(command, duplicated_in.front(), strict ? std::string_view() : strict.error().text());
}

Error duplicated_arg_error(std::string_view command, std::string_view pointer, std::string_view strict_error) {
  std::string key;
  if (pointer.empty()) {
    // At the top level the duplicated key is the argument itself.
    auto open = strict_error.find('`');
    auto close = strict_error.rfind('`');
    if (open != std::string_view::npos && close > open) key = strict_error.substr(open + 1, close - open - 1);
  } else {
    auto token = pointer.substr(
        1, pointer.find('/', 1) == std::string_view::npos ? std::string_view::npos : pointer.find('/', 1) - 1);
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size()) {
        key += token[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        key += token[i];
      }
    }
  }
  std::string why = strict_error.empty() ? std::string("duplicate field") : std::string(strict_error);
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
}

// The returned pointer looks into args_, so it is good only while this Invocation lives and its
// arguments stay unchanged. A raw call fails even for an optional key.
Result<const json::Json*> Invocation::lookup(std::string_view key, bool optional) const {
  if (raw_)
    return Error(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name_, key));
  auto it = args_.find(key);
  if (it == args_.end()) {
    if (optional) return static_cast<const json::Json*>(nullptr);
    return Error(fmt::format("command {} missing required key {}", name_, key));
  }
  return &*it;
}

Result<std::string> Invocation::string_arg(std::string_view key) const {
  return arg_with<std::string>(key, [](const json::Json& v) { return json::to_string(v); });
}

Result<bool> Invocation::bool_arg(std::string_view key) const {
  return arg_with<bool>(key, [](const json::Json& v) { return json::to_bool(v); });
}

Result<std::uint32_t> Invocation::u32_arg(std::string_view key) const {
  return arg_with<std::uint32_t>(key, [](const json::Json& v) { return json::to_uint<std::uint32_t>(v, "u32"); });
}

Result<json::Json> Invocation::value_arg(std::string_view key) const {
  return arg_with<json::Json>(key, [](const json::Json& v) -> Result<json::Json> { return v; });
}

Result<std::optional<std::string>> Invocation::opt_string_arg(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return v.error();
  // A missing key (null pointer, so tested first) and a JSON null both give an empty optional; a
  // value of another type is still an error.
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>{};
  auto s = json::to_string(**v);
  if (!s) return invalid_arg(key, s.error().text());
  return std::optional<std::string>(std::move(s).value());
}

Result<Channel> Invocation::channel_arg(std::string_view key) const {
  auto sink = channels_;
  return arg_with<Channel>(key, [&](const json::Json& v) -> Result<Channel> {
    if (!v.is_string()) return json::invalid_type(v, "a channel reference");
    const auto& s = v.get_ref<const std::string&>();
    std::uint64_t id = 0;
    if (s.rfind(kChannelPrefix, 0) != 0) return Error(fmt::format("invalid channel reference {}", json::dump(v)));
    auto digits = std::string_view(s).substr(kChannelPrefix.size());
    // The whole rest must be digits: "__KIV_CHANNEL__:42" gives id 42, "42x" stops before the end,
    // and a number past 64 bits sets ec, so the last two are refused.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty())
      return Error(fmt::format("invalid channel reference {}", json::dump(v)));
    return Channel(sink, id);
  });
}

}  // namespace kiv::shell
