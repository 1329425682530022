/*
 * Answers the page's updater commands by driving one UpdateSession. A command is checked and the
 * session claimed in the handler; a blocking job then runs the check, download or install steps
 * the command asks for and sends the reply. All calls share the one session, so begin() and end()
 * bracket each job and a second command is refused while one runs.
 */
#include "updater/plugin.hpp"

#include <thread>

#include "app_log/app_log.hpp"
#include "runtime/blocking_job.hpp"

namespace kiv::updater {

namespace {

constexpr std::string_view kTarget = "kiv_zuvu_agent::updater";

// A missing date and an absent install error become JSON null, and without a page the artefact's
// own address serves as the download page.
json::OJson offer_json(const Offer& o, std::string_view current_version) {
  const Release& rel = o.release;
  json::OJson j = json::OJson::object();
  j["version"] = rel.version_text;
  j["currentVersion"] = current_version;
  j["date"] = rel.date.empty() ? json::OJson() : json::OJson(rel.date);
  j["body"] = rel.notes;
  j["downloadPage"] = rel.page.empty() ? rel.url : rel.page;
  j["canInstall"] = !o.install_error;
  j["installError"] = o.install_error ? json::OJson(*o.install_error) : json::OJson();
  return j;
}

}  // namespace

// Entries that are absent or of the wrong type are skipped without an error; with no endpoint
// left, check_for_update reports it.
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

// Gives an empty path when the link cannot be read.
std::filesystem::path running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

shell::Plugin updater_plugin(PluginOptions options) {
  // Shared by the handler and each running job, so the session lives until the last of them is
  // gone.
  auto session = std::make_shared<UpdateSession>(std::move(options));
  return shell::Plugin{
      "updater", [session](shell::AppHandle& app, shell::Invocation& inv, std::string_view cmd) {
        shell::Reply reply = inv.reply();
        if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install")
          return (void)reply.error(fmt::format("Command {} not found", inv.name()));
        shell::Channel channel;
        if (cmd == "download" || cmd == "download_and_install") {
          auto ch = inv.channel_arg("onEvent");
          if (!ch) return (void)reply.error(ch.error().text());
          channel = *ch;
        }
        // Claimed after the command and channel checks, so their early returns have nothing to
        // release.
        if (!session->begin()) return (void)reply.error("an update is already in progress");
        const auto& ctx = app.context();
        UpdaterSettings settings = settings_from_plugins(ctx.settings.plugins);
        std::string version = ctx.settings.version;
        std::string executable = ctx.package.executable;
        // The network and the unpacking run off the main thread; the reply answers from there.
        runtime::run_blocking_job(
            "kiv-updater", [session, reply, channel, settings, version, executable, cmd = std::string(cmd)]() mutable {
              // The destructor frees the session on every way out of the job, errors included.
              struct End {
                UpdateSession& s;
                ~End() { s.end(); }
              } end{*session};
              if (cmd == "check") {
                auto r = session->check(settings, version, executable);
                if (!r) {
                  log::warn(kTarget, "update check failed: {}", r.error().chain());
                  return (void)reply.error(r.error().text());
                }
                return (void)reply.ok(*r ? shell::Body::json(offer_json(**r, version)) : shell::Body::null());
              }
              // download_and_install passes both this test and the next and runs the two steps in
              // order; a failed download returns before the install.
              if (cmd != "install") {
                auto r = session->download(settings, [&](const json::OJson& e) { channel.send_json(e); });
                if (!r) return (void)reply.error(r.error().text());
              }
              if (cmd != "download") {
                if (auto r = session->install(executable); !r) return (void)reply.error(r.error().text());
              }
              reply.ok(shell::Body::null());
            });
      }};
}

}  // namespace kiv::updater
