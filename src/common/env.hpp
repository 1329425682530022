#pragma once
// Environment look-ups. A variable "counts when present", whatever its value.
#include <optional>
#include <string>

namespace kiv::env {

// The raw value when the variable is present (possibly empty).
std::optional<std::string> get(const char* name);
// The value when present and valid UTF-8.
std::optional<std::string> get_utf8(const char* name);
// The value when present, valid UTF-8 and non-empty after trimming white space; returned untrimmed.
std::optional<std::string> get_non_blank(const char* name);

}  // namespace kiv::env

#include <filesystem>
#include <initializer_list>

namespace kiv::env {
// The first of `vars` that is present (whatever its value), else HOME joined with `home_parts`, else ".".
std::filesystem::path folder_from(std::initializer_list<const char*> vars,
                                  std::initializer_list<const char*> home_parts);
}  // namespace kiv::env
