/*
 * Reads environment variables as optional strings. The stricter readers build on the raw get,
 * while folder_from uses get directly and so applies no UTF-8 or blank check to folder names.
 */
#include "common/env.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace kiv::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_utf8(const char* name) {
  auto v = get(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> get_non_blank(const char* name) {
  auto v = get_utf8(name);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace kiv::env

namespace kiv::env {
std::filesystem::path folder_from(std::initializer_list<const char*> vars,
                                  std::initializer_list<const char*> home_parts) {
  for (const char* v : vars) {
    // An empty variable still wins here and yields an empty path.
    if (auto val = get(v)) return std::filesystem::path(*val);
  }
  if (auto home = get("HOME")) {
    std::filesystem::path p(*home);
    // An absolute part would replace everything joined so far, so the parts must be relative.
    for (const char* part : home_parts) p /= part;
    return p;
  }
  return std::filesystem::path(".");
}
}  // namespace kiv::env
