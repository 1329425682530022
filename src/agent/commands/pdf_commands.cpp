#include "agent/commands/pdf_commands.hpp"

#include <exception>
#include <optional>

#include "agent/commands/command_args.hpp"
#include "pdf_tools/conversions.hpp"

namespace kiv::agent {

namespace {

// Waits for the worker on the blocking pool; its text becomes a JSON string, its error text the reply. A worker
// that ends by an exception is answered with a text that says so.
template <class Job, class Worker>
runtime::Task<CommandResult> convert(Job job, Worker worker) {
  std::exception_ptr failed;
  std::optional<Result<std::string>> out;
  try {
    // The pool needs a default value for its result: the optional is it.
    auto op = runtime::run_blocking([job = std::move(job), worker]() mutable {
      return std::optional<Result<std::string>>(worker(std::move(job)));
    });
    // Bound to names first: GCC 12 may destroy a temporary of a co_await expression twice.
    out = co_await std::move(op);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    std::string why = "unknown failure";
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {}
    co_return make_error("the conversion ended abnormally: {}", why);
  }
  if (!out) co_return Error("the conversion ended abnormally");
  if (!*out) co_return out->error();
  co_return shell::Body::json(json::Json(std::move(out->value())));
}

struct HtmlToPdfArgs {
  std::string url;
  bool landscape = false;
  static constexpr auto fields() {
    return std::tuple{arg("url", &HtmlToPdfArgs::url), arg("landscape", &HtmlToPdfArgs::landscape)};
  }
};

struct GhostscriptArgs {
  std::string data, mode;
  static constexpr auto fields() {
    return std::tuple{arg("data", &GhostscriptArgs::data), arg("mode", &GhostscriptArgs::mode)};
  }
};

struct OfficeToPdfArgs {
  std::string name, data;
  static constexpr auto fields() {
    return std::tuple{arg("name", &OfficeToPdfArgs::name), arg("data", &OfficeToPdfArgs::data)};
  }
};

}  // namespace

CommandResult pdf_capabilities_ipc(shell::Invocation&) {
  return shell::Body::json_text(pdf_tools::pdf_capabilities_json());
}

runtime::Task<CommandResult> html_to_pdf_ipc(shell::Invocation& inv) {
  auto a = read_args<HtmlToPdfArgs>(inv);
  if (!a) co_return a.error();
  auto accepted = pdf_tools::accept_page_url(a->url);
  if (!accepted) co_return accepted.error();
  pdf_tools::HtmlToPdfJob job{std::move(*accepted), a->landscape};
  auto task = convert(std::move(job), pdf_tools::run_html_to_pdf_worker);
  co_return co_await std::move(task);
}

runtime::Task<CommandResult> ghostscript_pdf_ipc(shell::Invocation& inv) {
  auto a = read_args<GhostscriptArgs>(inv);
  if (!a) co_return a.error();
  pdf_tools::GhostscriptJob job{std::move(a->data), std::move(a->mode)};
  auto task = convert(std::move(job), pdf_tools::run_ghostscript_worker);
  co_return co_await std::move(task);
}

runtime::Task<CommandResult> office_to_pdf_ipc(shell::Invocation& inv) {
  auto a = read_args<OfficeToPdfArgs>(inv);
  if (!a) co_return a.error();
  pdf_tools::OfficeToPdfJob job{std::move(a->name), std::move(a->data)};
  auto task = convert(std::move(job), pdf_tools::run_libreoffice_worker);
  co_return co_await std::move(task);
}

}  // namespace kiv::agent
