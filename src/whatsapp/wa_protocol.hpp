#pragma once
// What the messaging host writes on its standard output and how it is sorted (pushes to the UI as "wa-msg",
// queries the application answers itself, everything else to the log), and the bridge's operations behind
// the UI's commands and the autostart at set-up.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "whatsapp/wa_host.hpp"

namespace kiv::whatsapp {

inline constexpr std::string_view kPushPrefix = "\x1EWAP ";
inline constexpr std::string_view kQueryPrefix = "\x1EWAQ ";
inline constexpr std::string_view kExitNotice = "{\"event\":\"exit\"}";
inline constexpr std::size_t kMaxLineBytes = 4'000'000;
inline constexpr std::string_view kInvalidMessage = "invalid message";
inline constexpr std::string_view kInvalidFile = "invalid file";

// Sorts one output line of the host: a push goes out as "wa-msg", an "isp" query starts the account link
// report, anything else is logged at INFO under the host's target.
void handle_wa_host_output_line(WaApp& app, std::string_view line);

// The "method" text of the top-level object when `text` reads as a JSON object that has one (the last one
// when the key is given twice, as a JavaScript parser takes it).
std::optional<std::string> top_level_method(std::string_view text);
// True when a line from the UI must not reach the host: too long, holding "\n", or a top-level "method" that
// begins with "kiv." (the host's own methods, which only the application may send), in the whole line or in
// any piece of it between "\r"s (a host may read a lone "\r" as a line end).
bool wa_line_refused(std::string_view line);
// True for the file names the bridge may save: ending in ".xlsx" or ".csv", case counting.
bool wa_save_name_allowed(std::string_view name);

// wa_start: true when no host was running when it began.
Result<bool> wa_start(const WaHostPtr& host, const WaAppPtr& app);
// wa_send: the line reaches the host whole, after starting one when none runs.
Result<void> wa_send(const WaHostPtr& host, const WaAppPtr& app, std::string_view line);
// The set-up hook's part: starts the host when its store "vault.bin" exists; never fails.
void wa_autostart(const WaHostPtr& host, const WaAppPtr& app);

}  // namespace kiv::whatsapp
