#include "pdf_tools/conversions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/os.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kiv::pdf_tools {

namespace {

// Lower case, as office_extension returns them; is_office_extension compares exactly.
constexpr std::array<std::string_view, 14> kOfficeExtensions = {"doc", "docx", "odt", "rtf", "txt",  "ppt", "pptx",
                                                                "pps", "ppsx", "odp", "xls", "xlsx", "ods", "csv"};

// Paths inside arguments are text: bytes that are not UTF-8 become U+FFFD.
std::string arg_path(const fs::path& p) { return text::utf8_lossy(p.native()); }

// Writes the document as a new file of the work folder; the system's error text when that fails.
Result<void> write_input(const fs::path& file, std::string_view bytes) {
  // O_EXCL makes the call fail if the name already exists, so nothing is overwritten, and mode
  // 0600 limits access to the owner.
  os::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Error(os::errno_text(errno));
  if (int e = os::write_all(fd.get(), bytes); e != 0) return Error(os::errno_text(e));
  // Closed by hand because close can report a late write error. The release stops the destructor
  // from closing the descriptor a second time.
  if (::close(fd.release()) != 0) return Error(os::errno_text(errno));
  return {};
}

// The work folder of one conversion, removed when the conversion ends whatever its outcome.
struct WorkDir {
  // Not copyable, since a copy's destructor would remove the folder while the original still uses
  // it.
  fs::path path;
  explicit WorkDir(fs::path p) : path(std::move(p)) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() { drop_temp_dir(path); }
};

}  // namespace

Result<std::string> accept_page_url(std::string_view url) {
  auto parsed = url::parse(text::trim(url));
  if (!parsed) return Error("enter a full web address, like https://example.com");
  if (parsed->scheme != "http" && parsed->scheme != "https") return Error("only http and https pages can be converted");
  return parsed->href();
}

// The profile lies inside the work folder, so it starts empty and goes away with the folder. The
// output name page.pdf is the one the worker reads back.
std::vector<std::string> browser_args(const fs::path& work, const HtmlToPdfJob& job) {
  // Never "--no-sandbox": the page is someone else's content, and the sandbox is what contains it.
  std::vector<std::string> a = {"--headless=new",
                                "--disable-gpu",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--hide-scrollbars",
                                "--user-data-dir=" + arg_path(work / "profile"),
                                "--no-pdf-header-footer",
                                "--virtual-time-budget=8000",
                                "--print-to-pdf=" + arg_path(work / "page.pdf")};
  if (job.landscape) a.emplace_back("--window-size=1600,1000");
  a.push_back(job.url);
  return a;
}

std::optional<std::vector<std::string>> ghostscript_args(const fs::path& work, std::string_view mode) {
  // Ghostscript writes its complaints about a damaged file to its standard output; they are wanted with the
  // error output, where the runner reads them.
  std::vector<std::string> a = {"-dNOPAUSE", "-dBATCH", "-dQUIET", "-dSAFER", "-sstdout=%stderr", "-sDEVICE=pdfwrite"};
  if (mode == "pdfa") {
    a.insert(a.end(), {"-dPDFA=2", "-dPDFACompatibilityPolicy=1", "-sColorConversionStrategy=RGB",
                       "-sProcessColorModel=DeviceRGB"});
  } else if (mode == "repair") {
    a.emplace_back("-dPDFSETTINGS=/prepress");
  } else if (mode == "compress-low" || mode == "compress-recommended" || mode == "compress-extreme") {
    std::string_view setting = mode == "compress-low"           ? "/printer"
                               : mode == "compress-recommended" ? "/ebook"
                                                                : "/screen";
    a.insert(a.end(),
             {"-dCompatibilityLevel=1.5", "-dPDFSETTINGS=" + std::string(setting), "-dDetectDuplicateImages=true"});
  } else {
    return std::nullopt;
  }
  a.push_back("-sOutputFile=" + arg_path(work / "output.pdf"));
  a.push_back((work / "input.pdf").string());
  return a;
}

// A profile of its own keeps this run apart from a LibreOffice the user has open. The output takes
// the input's base name, so input.docx becomes input.pdf in the work folder.
std::vector<std::string> libreoffice_args(const std::string& profile_url, const fs::path& work, const fs::path& input) {
  return {"-env:UserInstallation=" + profile_url,
          "--headless",
          "--norestore",
          "--nolockcheck",
          "--convert-to",
          "pdf",
          "--outdir",
          work.string(),
          input.string()};
}

// Looks at the last path component alone: "docs/Report.DOCX" gives "docx" and "a.b/readme" gives
// "".
std::string office_extension(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "..") return "";
  auto dot = last.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".txt" gives "".
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string office_work_stem(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot != std::string_view::npos && dot > 0) last = last.substr(0, dot);
  std::string stem = text::utf8_lossy(last);
  for (char& c : stem)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') c = '_';
  // No hidden file, no "." or "..".
  stem.erase(0, stem.find_first_not_of('.'));
  if (stem.size() > kMaxWorkStemBytes) {
    std::size_t cut = kMaxWorkStemBytes;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem.empty() ? "document" : stem;
}

bool is_office_extension(std::string_view ext) {
  for (auto e : kOfficeExtensions)
    if (e == ext) return true;
  return false;
}

std::optional<std::string> folder_file_url(const fs::path& dir) {
  if (!dir.is_absolute()) return std::nullopt;
  // The path percent-encode set of a URL (controls, space, " # < > ? ` { }, non-ASCII), and "%" and "\" so
  // that the folder's own bytes come back unchanged.
  std::string out = "file://";
  // Read as unsigned so that non-ASCII bytes compare above 0x7F instead of as negative numbers;
  // "é" in UTF-8 becomes %C3%A9.
  for (unsigned char c : dir.native()) {
    bool enc = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
               c == '{' || c == '}' || c == '%' || c == '\\';
    if (enc)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  // The root folder already ends in a slash and does not get a second one.
  if (out.back() != '/') out += '/';
  return out;
}

Result<std::string> run_html_to_pdf_worker(HtmlToPdfJob job) {
  auto browser = find_chromium_browser();
  if (!browser) return Error("No Chrome or Edge browser was found on this PC");
  auto dir = create_pdf_temp_dir();
  if (!dir) return dir.error();
  // Takes over the folder right after its creation, so any later return removes it. The returned
  // text is built before the destructor runs, so the PDF is still there to be read.
  WorkDir work(std::move(*dir));
  auto run = run_tool_with_timeout({*browser, browser_args(work.path, job)}, kBrowserLimit, kBrowserLabel);
  if (!run) return run.error();
  return read_pdf_as_base64(work.path / "page.pdf");
}

Result<std::string> run_ghostscript_worker(GhostscriptJob job) {
  auto gs = find_ghostscript();
  if (!gs) return Error("Ghostscript is not installed on this PC");
  auto bytes = decode_base64_input(job.data);
  if (!bytes) return bytes.error();
  job.data = {};
  auto dir = create_pdf_temp_dir();
  if (!dir) return dir.error();
  WorkDir work(std::move(*dir));
  if (auto w = write_input(work.path / "input.pdf", *bytes); !w) return w.error();
  bytes->clear();
  bytes->shrink_to_fit();
  auto args = ghostscript_args(work.path, job.mode);
  if (!args) return Error("unknown mode");
  ToolStderr err;
  auto run = run_tool_with_timeout({*gs, std::move(*args)}, kGhostscriptLimit, kGhostscriptLabel, &err);
  if (!run) return run.error();
  // A file it cannot open at all still ends with status 0, and the output is one blank page.
  if (err.tail.find(kGhostscriptNoPages) != std::string::npos)
    return make_error("{} could not process this file{}", kGhostscriptLabel, stderr_detail(err.tail, err.truncated));
  return read_pdf_as_base64(work.path / "output.pdf");
}

Result<std::string> run_libreoffice_worker(OfficeToPdfJob job) {
  auto soffice = find_soffice();
  if (!soffice) return Error("LibreOffice is not installed on this PC");
  const std::string ext = office_extension(job.name);
  if (!is_office_extension(ext)) return make_error("unsupported file type .{}", ext);
  auto bytes = decode_base64_input(job.data);
  if (!bytes) return bytes.error();
  job.data = {};
  auto dir = create_pdf_temp_dir();
  if (!dir) return dir.error();
  WorkDir work(std::move(*dir));
  // Named as the user's file: LibreOffice names a spreadsheet's sheet after the file and prints that name.
  const std::string stem = office_work_stem(job.name);
  const fs::path input = work.path / (stem + "." + ext);
  if (auto w = write_input(input, *bytes); !w) return w.error();
  bytes->clear();
  bytes->shrink_to_fit();
  auto profile = folder_file_url(work.path / "profile");
  if (!profile) return Error("bad temp path");
  auto run = run_tool_with_timeout({*soffice, libreoffice_args(*profile, work.path, input)}, kLibreOfficeLimit,
                                   kLibreOfficeLabel);
  if (!run) return run.error();
  return read_pdf_as_base64(work.path / (stem + ".pdf"));
}

}  // namespace kiv::pdf_tools
