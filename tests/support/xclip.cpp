#include "support/xclip.hpp"

#include <gtest/gtest.h>

namespace kiv::test {

void Xclip::set(const std::string& text) {
  auto file = dir_ / ("clip" + std::to_string(n_++));
  write_file(file, text);
  // xclip stays in the background serving the selection; its outputs must not hold our pipes.
  auto r = run_process({"sh", "-c", "xclip -selection clipboard -i \"$1\" >/dev/null 2>&1", "sh", file.string()},
                       {{"DISPLAY", display_}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The background xclip takes the selection after its parent has returned: on a busy machine a reader that
  // comes at once may still find the previous owner.
  std::optional<std::string> now;
  ASSERT_TRUE(wait_until([&] { return (now = get()) == text; }, std::chrono::seconds(10)))
      << "copied on " << display_ << ": " << text << "\nthe clipboard holds: " << now.value_or("(none)");
}

std::optional<std::string> Xclip::get(const std::string& target) const {
  auto r = run_process({"xclip", "-selection", "clipboard", "-o", "-t", target}, {{"DISPLAY", display_}}, {},
                       std::chrono::seconds(20));
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

}  // namespace kiv::test
