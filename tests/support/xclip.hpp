#pragma once
// Another program on the test's X display that owns or reads the CLIPBOARD selection: xclip.
#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace kiv::test {

class Xclip {
 public:
  explicit Xclip(std::string display) : display_(std::move(display)) {}
  // Puts the text on the clipboard from a background xclip and waits until that xclip serves it.
  void set(const std::string& text);
  // The clipboard's content in the given target, or nullopt when nobody serves it.
  std::optional<std::string> get(const std::string& target = "UTF8_STRING") const;

 private:
  std::string display_;
  TempDir dir_;
  int n_ = 0;
};

}  // namespace kiv::test
