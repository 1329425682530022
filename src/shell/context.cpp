/*
 * Decides whether a page may call one of the shell's own commands: its origin (when local_only is
 * set), its window's label against glob patterns and the exact command name must pass.
 */
#include "shell/context.hpp"

#include <algorithm>

namespace kiv::shell {

bool label_matches(std::string_view pat, std::string_view s) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character and matching resumes after it: for a*c against abcc
      // the star first covers b, then grows to bc.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool shell_command_allowed(const WindowPermissions& perm, std::string_view command, std::string_view label,
                           bool own_origin) {
  if (perm.local_only && !own_origin) return false;
  bool window_ok = std::any_of(perm.windows.begin(), perm.windows.end(),
                               [&](const std::string& w) { return label_matches(w, label); });
  if (!window_ok) return false;
  return std::find(perm.granted.begin(), perm.granted.end(), command) != perm.granted.end();
}

}  // namespace kiv::shell
