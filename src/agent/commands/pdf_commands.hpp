#pragma once
// The PDF tools' commands: which outside programs are there, and the three conversions through them. Each
// conversion runs its worker on a blocking thread of the runtime and replies with the PDF as Base64 text.
#include "agent/commands/dispatcher.hpp"

namespace kiv::agent {

CommandResult pdf_capabilities_ipc(shell::Invocation& inv);
runtime::Task<CommandResult> html_to_pdf_ipc(shell::Invocation& inv);
runtime::Task<CommandResult> ghostscript_pdf_ipc(shell::Invocation& inv);
runtime::Task<CommandResult> office_to_pdf_ipc(shell::Invocation& inv);

}  // namespace kiv::agent
