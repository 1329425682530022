#pragma once
// The digest a viewer puts in its file offers: SHA-256 in lower-case hex.
#include <string>
#include <string_view>

#include "common/sha256.hpp"

namespace kiv::test {

inline std::string sha256_hex(std::string_view data) { return sha256::hex(data); }

}  // namespace kiv::test
