// The messaging host's line protocol: the refusal of lines from the UI, the reading of their method, and the
// sorting of the host's output lines.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "whatsapp/wa_protocol.hpp"

using namespace kiv;
using namespace kiv::whatsapp;

namespace {

// Records what the sorter hands on, nothing more.
class QuietApp final : public WaApp {
 public:
  Result<std::filesystem::path> app_data_dir() const override { return Error("none"); }
  Result<std::filesystem::path> resource_dir() const override { return Error("none"); }
  std::string version() const override { return "0"; }
  void emit_wa_msg(std::string text) override { last_push = std::move(text); }
  void report_isp_link(std::optional<std::string>) override { ++isp_reports; }
  std::string last_push;
  int isp_reports = 0;
};

bool reserved(const std::optional<std::string>& method) { return method && method->starts_with("kiv."); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto line = fuzz::bytes(data, size);
  bool refused = wa_line_refused(line);
  auto method = top_level_method(line);
  if (!refused) {
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    FUZZ_CHECK(!reserved(method));
    // A host that splits lines at "\r" too (as line readers of JavaScript do) must see no reserved method in
    // any piece either.
    {
      for (std::size_t start = 0; start <= line.size();) {
        auto cr = line.find('\r', start);
        auto piece = line.substr(start, cr == std::string_view::npos ? std::string_view::npos : cr - start);
        FUZZ_CHECK(!reserved(top_level_method(piece)));
        if (cr == std::string_view::npos) break;
        start = cr + 1;
      }
    }
  }
  (void)wa_save_name_allowed(line);

  QuietApp app;
  handle_wa_host_output_line(app, line);
  if (!line.starts_with(kPushPrefix)) FUZZ_CHECK(app.last_push.empty());
  FUZZ_CHECK(app.isp_reports <= 1);
  return 0;
}
