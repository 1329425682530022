// The registration reply reader: a reply read in either of its forms reads the same in the other.
#include "common/strict_json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "session_control/backend_loop.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = session_control::parse_register_device_response(fuzz::bytes(data, size));
  if (!r) return 0;
  const auto& v = r.value();
  json::Json as_array = json::Json::array({v.device_id, v.kiv_id, v.device_token});
  json::Json as_object = {{"deviceId", v.device_id}, {"kivId", v.kiv_id}, {"deviceToken", v.device_token}};
  for (const auto& form : {as_array, as_object}) {
    auto again = session_control::parse_register_device_response(json::dump(form));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().device_id == v.device_id && again.value().kiv_id == v.kiv_id &&
               again.value().device_token == v.device_token);
  }
  return 0;
}
