#include "host_session/file_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/text.hpp"

using namespace kiv;
using namespace kiv::host_session;

TEST(FileTransferNames, HostileNamesStayInTheFolder) {
  const std::pair<std::string, std::string> rows[] = {
      {"docs/report.pdf", "report.pdf"},
      {"C:\\temp\\a?.txt", "C__temp_a_.txt"},
      {"", "received_file.bin"},
      {"/", "received_file.bin"},
      {".", "received_file.bin"},
      {"..", "received_file.bin"},
      {"a/..", "received_file.bin"},
      {"../../etc/passwd", "passwd"},
      {"/etc/./shadow/", "shadow"},
      {"a/../b.txt", "b.txt"},
      {"...", "..."},
      {"..\\..\\x.exe", ".._.._x.exe"},
      {"x*y:z\"<>|.txt", "x_y_z____.txt"},
      {std::string("nul\0byte.txt", 12), "nul_byte.txt"},
      {"line\nfeed\r\t.txt", "line_feed__.txt"},
      {"bell\x07\x7f.txt", "bell__.txt"},
      {"invoice\xE2\x80\xAEgpj.exe", "invoice_gpj.exe"},  // right-to-left override
      {"\xC2\x85next", "_next"},                          // a C1 control
      {"caf\xC3\xA9 \xD0\xB4\xD0\xB0.txt", "caf\xC3\xA9 \xD0\xB4\xD0\xB0.txt"},
      {std::string("bad\xF0\x00\x80\x80utf8", 11), "bad____utf8"},  // broken bytes cannot hide a NUL
      // Well-shaped sequences that are still not UTF-8: overlong forms, surrogates, values above U+10FFFF.
      {"a\xC0\xAF.txt", "a__.txt"},
      {"a\xE0\x80\xAE.txt", "a___.txt"},
      {"a\xF0\x80\x80\xAF.txt", "a____.txt"},
      {"a\xED\xA0\x80\xED\xB0\x80.txt", "a______.txt"},
      {"a\xF4\x90\x80\x80.txt", "a____.txt"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF.txt", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF.txt"},  // the last scalar values
      // Long names whose last dot starts no extension are cut whole, never down to "." or "..".
      {".." + std::string(250, 'x'), ".." + std::string(198, 'x')},
      {"..." + std::string(300, 'y'), "..." + std::string(197, 'y')},
      {std::string(300, '.'), std::string(200, '.')},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(sanitize_file_name(in), want) << in;
  // Long names are cut at a character boundary and keep their extension.
  std::string longname;
  for (int i = 0; i < 150; ++i) longname += "\xC3\xA9";
  auto cut = sanitize_file_name(longname + ".pdf");
  EXPECT_LE(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with("\xC3\xA9.pdf"));
  EXPECT_TRUE(text::is_valid_utf8(cut));
}
