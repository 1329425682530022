// The reader of agent-config.json, a file anyone with the user's rights may have changed: any text is read or
// refused without fault, and what it reads is written back as a text that reads to the very same values.
#include "agent/state/agent_config.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = agent::parse_agent_config(fuzz::bytes(data, size));
  if (!read) return 0;
  auto text = agent::agent_config_text(*read);
  FUZZ_CHECK(text.ok());
  auto again = agent::parse_agent_config(*text);
  FUZZ_CHECK(again.ok() && *again == *read);
  FUZZ_CHECK(agent::agent_config_text(*again).value() == *text);
  return 0;
}
