#pragma once
// The name a received file is saved under, made from the name the viewer offered.
#include <string>
#include <string_view>
#include <utility>

namespace kiv::host_session {

inline constexpr const char* kFallbackFileName = "received_file.bin";

// The last component of the offered name ("/" separates), with separators, characters that are not allowed in
// file names elsewhere, NUL, control characters and direction overrides replaced by "_", cut to a length every
// file system takes; "received_file.bin" when nothing usable is left.
std::string sanitize_file_name(std::string_view name);

// "stem.ext" as {"stem", ".ext"}: from the last dot, unless the name starts with it; {name, ""} without one.
std::pair<std::string, std::string> split_extension(const std::string& name);

}  // namespace kiv::host_session
