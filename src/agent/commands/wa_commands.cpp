/*
 * Connects the messaging bridge to the application and serves its commands. Start and send pair
 * the shared bridge host with a newly made view of the application and pass both to the bridge.
 * Through that view the bridge reaches folders, version, window events and the account link
 * report. Saving a file needs no host: it adds a name check to the ordinary download command.
 */
#include "agent/commands/wa_commands.hpp"

#include "agent/commands/backend_commands.hpp"
#include "agent/commands/small_commands.hpp"
#include "whatsapp/wa_protocol.hpp"

namespace kiv::agent {

namespace {

// Owns its copy of the application handle and a share of the runtime state, so the bridge may keep
// it after the command that made it has returned.
class ShellWaApp final : public whatsapp::WaApp {
 public:
  ShellWaApp(shell::AppHandle app, SharedRuntime state) : app_(std::move(app)), state_(std::move(state)) {}
  Result<std::filesystem::path> app_data_dir() const override { return app_.app_data_dir(); }
  Result<std::filesystem::path> resource_dir() const override { return app_.resource_dir(); }
  std::string version() const override { return app_.context().settings.version; }
  // The text is sent as a JSON string, so its quotes and line breaks are escaped: a"b travels as
  // "a\"b".
  void emit_wa_msg(std::string text) override { app_.emit("wa-msg", json::dump(json::Json(std::move(text)))); }
  void report_isp_link(std::optional<std::string> account) override {
    // The report is spawned, so the bridge's call does not wait for its outcome.
    spawn_isp_link_report(state_, std::move(account));
  }

 private:
  shell::AppHandle app_;
  SharedRuntime state_;
};

Result<std::pair<whatsapp::WaHostPtr, whatsapp::WaAppPtr>> bridge_of(const WaDeps& deps, shell::Invocation& inv) {
  // The view cannot be built without an application handle, so start and send end here before the
  // host is touched.
  if (!inv.app()) return Error("no application handle");
  return std::pair{deps.host, make_wa_app(*inv.app(), deps.state)};
}

struct LineArgs {
  std::string line;
  static constexpr auto fields() { return std::tuple{arg("line", &LineArgs::line)}; }
};

}  // namespace

whatsapp::WaAppPtr make_wa_app(const shell::AppHandle& app, SharedRuntime state) {
  return std::make_shared<ShellWaApp>(app, std::move(state));
}

CommandResult wa_start_ipc(const WaDeps& deps, shell::Invocation& inv) {
  auto b = bridge_of(deps, inv);
  if (!b) return b.error();
  auto r = whatsapp::wa_start(b->first, b->second);
  if (!r) return r.error();
  return shell::Body::json(json::Json(*r));
}

CommandResult wa_send_ipc(const WaDeps& deps, shell::Invocation& inv) {
  // Read before the bridge is looked up, so a malformed call gets its argument error first.
  auto a = read_args<LineArgs>(inv);
  if (!a) return a.error();
  auto b = bridge_of(deps, inv);
  if (!b) return b.error();
  if (auto r = whatsapp::wa_send(b->first, b->second, a->line); !r) return r.error();
  return shell::Body::null();
}

CommandResult wa_save_file_ipc(shell::Invocation& inv) {
  // The shell's argument errors first, then the bridge's own rule on top of the download folder's.
  if (auto a = read_args<SaveToDownloadsArgs>(inv); a && !whatsapp::wa_save_name_allowed(a->name))
    return Error(std::string(whatsapp::kInvalidFile));
  // Also reached when the arguments could not be read: the name check is then skipped and this
  // command answers for the same invocation.
  return save_to_downloads_ipc(inv);
}

}  // namespace kiv::agent
