// The RFC 3339 reader of the backend's instants: any text is read or refused without fault, and an instant read is
// the same when the text's "T" and "Z" are written in lower case.
#include <algorithm>

#include "common/timestamp.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::bytes(data, size));
  auto t = timestamp::parse_rfc3339(text);
  if (!t) return 0;
  std::string lower = text;
  std::replace(lower.begin(), lower.end(), 'T', 't');
  std::replace(lower.begin(), lower.end(), 'Z', 'z');
  auto again = timestamp::parse_rfc3339(lower);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *t);
  return 0;
}
