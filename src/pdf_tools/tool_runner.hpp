#pragma once
// What the PDF conversions share: finding the outside programs, the private work folder of one conversion,
// running one program under a time limit, and the Base64 text that crosses the command boundary. Nothing here
// keeps state between calls or writes log lines.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kiv::pdf_tools {

namespace fs = std::filesystem;

// Longest Base64 text a conversion takes (about 225 MB of document).
inline constexpr std::size_t kMaxInputBase64Bytes = 300'000'000;
// Bytes of the tool's error output kept while it runs: enough for the last lines that the error text shows.
inline constexpr std::size_t kStderrTailBytes = 64 * 1024;

// The first `PATH` folder, in order, that holds one of `names` (names tried in order within each folder) as a
// regular file after following links. Empty and relative entries are skipped: a program is never picked up
// from whatever the current working folder happens to be.
std::optional<fs::path> find_in_path(std::initializer_list<std::string_view> names);
std::optional<fs::path> find_chromium_browser();
std::optional<fs::path> find_soffice();
std::optional<fs::path> find_ghostscript();

// `PdfCapabilities` as compact JSON: {"libreOffice":..,"ghostscript":..,"browser":..}.
std::string pdf_capabilities_json();

// The system's temporary folder: `TMPDIR` when set, else "/tmp".
fs::path temp_root();
// A new folder "kiv-pdf-" + 16 hex digits in the temporary folder, created 0700 and never one that existed
// before (an existing name means another name is drawn).
Result<fs::path> create_pdf_temp_dir();
// The same in `root`, with the 8 random bytes of each name drawn by `draw` (the system's random source above).
Result<fs::path> create_pdf_temp_dir_in(const fs::path& root, const std::function<Result<std::string>()>& draw);
// Removes the folder and everything in it; failures are ignored.
void drop_temp_dir(const fs::path& dir);

struct ToolCommand {
  fs::path program;
  std::vector<std::string> args;  // after the program itself
};

// What a tool wrote to its error output: the newest kStderrTailBytes of it at most.
struct ToolStderr {
  std::string tail;
  bool truncated = false;  // the tail is only the end of a longer output
};

// Runs the program in a process group of its own, stdin and stdout on the null device, stderr read while it
// runs into a bounded tail. Checks every 100 ms whether it has ended; at the limit the whole group is killed.
// The group is killed after the program ends as well, so no child it left behind outlives the call. `err`, when
// given, receives the error output of a run that ended with status 0 (a failure carries its last lines).
Result<void> run_tool_with_timeout(const ToolCommand& cmd, std::chrono::seconds limit, std::string_view label,
                                   ToolStderr* err = nullptr);

// The error text's detail from the tool's error output: "" or ": " + its last three lines joined by spaces.
// `truncated` says that the text is only the tail of a longer output (its first, partial line is dropped).
std::string stderr_detail(std::string_view err, bool truncated);

// "the file is too large" above kMaxInputBase64Bytes, "invalid file" when not strict standard Base64 after
// trimming white space.
Result<std::string> decode_base64_input(std::string_view text);
// The file as standard Base64 text; "no PDF was produced" when it cannot be read or holds under 8 bytes.
Result<std::string> read_pdf_as_base64(const fs::path& file);

}  // namespace kiv::pdf_tools
