#pragma once
// The hash of the embedded asset index, shared by the build-time generator and the lookup.
#include <cstdint>
#include <string_view>

namespace kiv::shell {

// FNV-1a (64-bit) over the seed's bytes and then the path.
constexpr std::uint64_t asset_hash(std::string_view s, std::uint32_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 4; ++i) {
    h ^= (seed >> (8 * i)) & 0xff;
    h *= 0x100000001b3ull;
  }
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Final mix so that nearby seeds spread.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace kiv::shell
