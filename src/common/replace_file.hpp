#pragma once
// A file replaced whole, in one step.
#include <filesystem>
#include <string_view>

namespace kiv::os {

// Replaces the file at `path` with `data` as one step: the data goes into a new file beside it that only the
// user can read from the start, is flushed to disk and renamed over the old one (then the folder is flushed), so
// that a crash leaves the old file or the new one, never a part, and nobody who opened the old file or another
// name of it sees the new data. 0 when done, else the errno of the step that failed (the new file is removed).
int replace_file(const std::filesystem::path& path, std::string_view data);

}  // namespace kiv::os
