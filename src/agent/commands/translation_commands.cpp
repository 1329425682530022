/*
 * Passes one text to the translation service and answers with the result as JSON. The arguments
 * are read in the order text, from, to, so the first bad one decides the error.
 */
#include "agent/commands/translation_commands.hpp"

#include "translation/translate.hpp"

namespace kiv::agent {

runtime::Task<CommandResult> translate_text_ipc(shell::Invocation& inv) {
  auto text = inv.string_arg("text");
  if (!text) co_return text.error();
  auto from = inv.string_arg("from");
  if (!from) co_return from.error();
  auto to = inv.string_arg("to");
  if (!to) co_return to.error();
  auto task =
      translation::translate_text(translation::default_origin(), std::move(*text), std::move(*from), std::move(*to));
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::json(json::Json(*r));
}

}  // namespace kiv::agent
