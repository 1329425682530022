#include "updater/plugin.hpp"

#include <mutex>
#include <thread>

#include "app_log/app_log.hpp"

namespace kiv::updater {

namespace {

constexpr std::string_view kTarget = "kiv_zuvu_agent::updater";

struct Downloaded {
  Release release;
  std::string bytes;  // verified
};

struct PluginState {
  PluginOptions options;
  std::mutex mutex;
  std::optional<Release> checked;
  std::optional<Downloaded> downloaded;
  bool busy = false;
};

// Clears the busy mark when the command's work is over.
struct BusyGuard {
  std::shared_ptr<PluginState> s;
  ~BusyGuard() {
    std::lock_guard lk(s->mutex);
    s->busy = false;
  }
};

json::OJson event(const char* name, json::OJson data = nullptr) {
  json::OJson e = json::OJson::object();
  e["event"] = name;
  if (!data.is_null()) e["data"] = std::move(data);
  return e;
}

Result<void> download_into(PluginState& s, const UpdaterSettings& settings, const Release& release,
                           const shell::Channel& channel) {
  std::uint64_t last = 0;
  bool started = false;
  auto bytes = download_update(release, settings, s.options.updater, [&](std::uint64_t got, std::uint64_t total) {
    if (!started) {
      started = true;
      channel.send_json(event("Started", json::OJson{{"contentLength", total ? json::OJson(total) : json::OJson()}}));
    }
    // About one event per percent (or per 256 KiB when the length is unknown), and the last one.
    std::uint64_t step = total ? std::max<std::uint64_t>(total / 100, 1) : 256 * 1024;
    if (got - last < step && got != total) return;
    json::OJson d = json::OJson::object();
    d["chunkLength"] = got - last;
    d["downloaded"] = got;
    d["contentLength"] = total ? json::OJson(total) : json::OJson();
    channel.send_json(event("Progress", std::move(d)));
    last = got;
  });
  if (!bytes) return bytes.error();
  channel.send_json(event("Finished"));
  std::lock_guard lk(s.mutex);
  s.downloaded = Downloaded{release, std::move(*bytes)};
  return {};
}

Result<void> install_downloaded(PluginState& s, const std::string& executable) {
  std::optional<Downloaded> d;
  {
    std::lock_guard lk(s.mutex);
    d = s.downloaded;
  }
  if (!d) return Error("no verified update has been downloaded");
  auto at = find_installation(s.options.program, executable);
  if (!at) return at.error();
  auto r = install_archive(*at, d->bytes, executable, s.options.install);
  if (!r) return r.error();
  std::lock_guard lk(s.mutex);
  s.downloaded.reset();
  return {};
}

}  // namespace

UpdaterSettings settings_from_plugins(const json::OJson& plugins) {
  UpdaterSettings s;
  auto u = plugins.find("updater");
  if (u == plugins.end() || !u->is_object()) return s;
  if (auto e = u->find("endpoints"); e != u->end() && e->is_array())
    for (const auto& v : *e)
      if (v.is_string()) s.endpoints.push_back(v.get<std::string>());
  if (auto k = u->find("pubkey"); k != u->end() && k->is_string()) s.pubkey = k->get<std::string>();
  return s;
}

std::filesystem::path running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

shell::Plugin updater_plugin(PluginOptions options) {
  auto state = std::make_shared<PluginState>();
  state->options = std::move(options);
  return shell::Plugin{"updater", [state](shell::AppHandle& app, shell::Invocation& inv, std::string_view cmd) {
    shell::Reply reply = inv.reply();
    if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install")
      return (void)reply.error(fmt::format("Command {} not found", inv.name()));
    shell::Channel channel;
    if (cmd == "download" || cmd == "download_and_install") {
      auto ch = inv.channel_arg("onEvent");
      if (!ch) return (void)reply.error(ch.error().text());
      channel = *ch;
    }
    {
      std::lock_guard lk(state->mutex);
      if (state->busy) return (void)reply.error("an update is already in progress");
      state->busy = true;
    }
    const auto& ctx = app.context();
    UpdaterSettings settings = settings_from_plugins(ctx.settings.plugins);
    std::string version = ctx.settings.version;
    std::string executable = ctx.package.executable;
    // The network and the unpacking run off the main thread; the reply answers from there.
    std::thread([state, reply, channel, settings, version, executable, cmd = std::string(cmd)]() mutable {
      BusyGuard guard{state};
      if (cmd == "check") {
        auto r = check_for_update(settings, version, state->options.updater);
        if (!r) {
          log::warn(kTarget, "update check failed: {}", r.error().chain());
          return (void)reply.error(r.error().text());
        }
        {
          std::lock_guard lk(state->mutex);
          state->checked = *r;
        }
        if (!*r) return (void)reply.ok(shell::Body::null());
        const Release& rel = **r;
        auto at = find_installation(state->options.program, executable);
        json::OJson j = json::OJson::object();
        j["version"] = rel.version_text;
        j["currentVersion"] = version;
        j["date"] = rel.date.empty() ? json::OJson() : json::OJson(rel.date);
        j["body"] = rel.notes;
        j["downloadPage"] = rel.page.empty() ? rel.url : rel.page;
        j["canInstall"] = at.ok();
        j["installError"] = at ? json::OJson() : json::OJson(at.error().text());
        return (void)reply.ok(shell::Body::json(j));
      }
      std::optional<Release> release;
      {
        std::lock_guard lk(state->mutex);
        release = state->checked;
      }
      if (cmd != "install") {
        if (!release) return (void)reply.error("no update is available: check for one first");
        if (auto r = download_into(*state, settings, *release, channel); !r) return (void)reply.error(r.error().text());
      }
      if (cmd != "download") {
        if (auto r = install_downloaded(*state, executable); !r) return (void)reply.error(r.error().text());
      }
      reply.ok(shell::Body::null());
    }).detach();
  }};
}

}  // namespace kiv::updater
