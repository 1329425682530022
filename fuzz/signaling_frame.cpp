// The Socket.IO/Engine.IO frame reader: every frame is sorted without fault, and an event frame the client
// writes reads back as the same event.
#include "fuzz/fuzz_check.hpp"
#include "signaling_client/signaling_client.hpp"

using namespace kiv;
using namespace kiv::signaling_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = classify_frame(fuzz::bytes(data, size));
  if (a.kind == FrameAction::Kind::reply) FUZZ_CHECK(a.reply == "40" || a.reply == "3");
  if (a.kind != FrameAction::Kind::event) return 0;
  auto frame = event_frame(a.event.name, a.event.data);
  auto b = classify_frame(frame);
  FUZZ_CHECK(b.kind == FrameAction::Kind::event);
  FUZZ_CHECK(b.event.name == a.event.name);
  FUZZ_CHECK(b.event.data == a.event.data);
  return 0;
}
