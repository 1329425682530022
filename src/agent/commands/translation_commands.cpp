/*
 * Runs one text through the translation service for the UI and answers with the result as JSON, or
 * with the error of the step that failed.
 */
#include "agent/commands/translation_commands.hpp"

#include "agent/commands/command_args.hpp"
#include "translation/translate.hpp"

namespace kiv::agent {

namespace {

struct TranslateArgs {
  std::string text, from, to;
  static constexpr auto fields() {
    return std::tuple{arg("text", &TranslateArgs::text), arg("from", &TranslateArgs::from),
                      arg("to", &TranslateArgs::to)};
  }
};

}  // namespace

runtime::Task<CommandResult> translate_text_ipc(shell::Invocation& inv) {
  auto a = read_args<TranslateArgs>(inv);
  // Unreadable arguments end the command here, before the service is called.
  if (!a) co_return a.error();
  // The texts are moved into the task, so the arguments must not be read after this.
  auto task = translation::translate_text(translation::default_origin(), std::move(a->text), std::move(a->from),
                                          std::move(a->to));
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::json(json::Json(*r));
}

}  // namespace kiv::agent
