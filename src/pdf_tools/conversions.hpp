#pragma once
// The three conversions through outside programs: a web page printed by a headless browser, a PDF rewritten by
// Ghostscript, an office document converted by LibreOffice. Each worker blocks its thread for the whole
// conversion, works in a work folder of its own and removes it before it returns.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "pdf_tools/tool_runner.hpp"

namespace kiv::pdf_tools {

inline constexpr std::string_view kBrowserLabel = "The browser";
inline constexpr std::string_view kGhostscriptLabel = "Ghostscript";
inline constexpr std::string_view kLibreOfficeLabel = "LibreOffice";
// What Ghostscript says (exiting with status 0) when it could not read a single page of the file.
inline constexpr std::string_view kGhostscriptNoPages = "No pages will be processed";
inline constexpr std::chrono::seconds kBrowserLimit{90};
inline constexpr std::chrono::seconds kGhostscriptLimit{300};
inline constexpr std::chrono::seconds kLibreOfficeLimit{180};

struct HtmlToPdfJob {
  std::string url;  // as the URL parser serialises it
  bool landscape = false;
};
struct GhostscriptJob {
  std::string data;
  std::string mode;
};
struct OfficeToPdfJob {
  std::string name;
  std::string data;
};

// The command's own check of the url: trimmed, parsed as an absolute URL, http or https only. The serialised
// URL, or the text the command replies.
Result<std::string> accept_page_url(std::string_view url);

// The arguments each program gets (after its own path).
std::vector<std::string> browser_args(const fs::path& work, const HtmlToPdfJob& job);
// nullopt for a mode that is none of the five.
std::optional<std::vector<std::string>> ghostscript_args(const fs::path& work, std::string_view mode);
std::vector<std::string> libreoffice_args(const std::string& profile_url, const fs::path& work, const fs::path& input);

// The extension of a document name, ASCII letters in lower case ("" when there is none).
std::string office_extension(std::string_view name);
bool is_office_extension(std::string_view ext);
// The name LibreOffice's copy of the document gets in the work folder, before its extension: the last part of
// `name` without its extension, as UTF-8, control characters and a backslash as "_", no leading dots, at most
// kMaxWorkStemBytes; "document" when nothing is left.
inline constexpr std::size_t kMaxWorkStemBytes = 100;
std::string office_work_stem(std::string_view name);
// "file://" + the absolute path percent-encoded as a URL path + "/"; nullopt for a relative path.
std::optional<std::string> folder_file_url(const fs::path& dir);

Result<std::string> run_html_to_pdf_worker(HtmlToPdfJob job);
Result<std::string> run_ghostscript_worker(GhostscriptJob job);
Result<std::string> run_libreoffice_worker(OfficeToPdfJob job);

}  // namespace kiv::pdf_tools
