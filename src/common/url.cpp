/*
 * Splits an absolute URL into normalized parts and writes them back as text, along the lines of
 * the URL standard. parse cleans the text, reads the scheme and then takes one of four routes:
 * file, the other special schemes, a path starting with "/", or an opaque path. The routes share
 * one cursor over the text after the scheme and one list of path segments, so each step must leave
 * the cursor on the character the next step reads. Hosts go through parse_host, which settles on
 * IPv6, IPv4, a domain or an opaque name. A refusal yields nullopt, without a partial result.
 */
#include "common/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "common/text.hpp"

namespace kiv::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Control bytes, DEL and the bytes of non-ASCII characters are in every set; the sets differ only
// in printable ASCII. "%" is in none of them, so an escape already present in the input passes
// through and is not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return query();
    case EncodeSet::special_query:
      return query() || c == '\'';
    case EncodeSet::path:
      return path();
    case EncodeSet::userinfo:
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '^' || c == '|';
  }
  return false;
}

// Works on single bytes, so one non-ASCII character becomes several escapes: "é" in UTF-8 gives
// "%C3%A9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encoded(std::string_view s, EncodeSet set) {
  std::string out;
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// A "%" without two hex digits after it stays as it is: "%41" becomes "A", "%zz" does not change.
// The result can hold arbitrary bytes, NUL included, which is why parse_host repairs the UTF-8
// afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_cp(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains are checked after percent-decoding, so a "%" still there is refused; opaque hosts are
// not decoded and may keep theirs.
bool forbidden_domain_cp(unsigned char c) { return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Takes the text between the brackets. piece is the next slot to fill, and compress is the slot
// after the one zero piece that "::" reserves, or -1 while there has been no "::".
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // With a second "::" nobody could tell how many zeros belong to each.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number of a dotted tail, so they
      // are read again. The tail fills two pieces and therefore has to start at piece 6 or
      // earlier.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          // A further digit after a leading 0 is refused, so "01" is no valid part here, and the
          // limit of 255 is checked at each digit.
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ":" must be followed by something, so "1:" is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end and leaves zeros in the gap. "1::2" is read as
    // 1, 0, 2 with piece = 3 and compress = 2; the one swap puts the 2 into slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  // best_len starts at 1 and only a longer run replaces it, so a lone zero is never compressed and
  // the first of two equal runs wins.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece written before the run has already added one ":", so only one more is needed; a
      // run at the start writes both. The loop's own ++i accounts for the last zero piece.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One IPv4 part: decimal, 0x-hex or 0-octal; nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" or "0X" gets here, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      // Refuses 8 and 9 after a leading 0: "010" is 8, while "08" is not a number.
      if (d >= radix) return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // large enough to fail every range check
  }
  return v;
}

// Gives at least one part, so callers may use back() unchecked: "" yields one empty part and "a."
// yields "a" and "". The parts are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all bytes the earlier ones leave. "127.1" has two numbers, so the last
  // must be below 256^3, and the result is 127.0.0.1. There are one to four numbers here, so the
  // subtraction from 5 cannot wrap.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Domain to ASCII: plain ASCII names (without an "xn--" label) are only lower-cased; any other goes through UTS #46
// processing as the URL standard asks: non-transitional, CheckBidi and CheckJoiners on, but no STD3 rules (so
// ASCII punctuation stays for the forbidden-code-point check that follows), no hyphen rules and no DNS lengths.
// The whole text goes in with its length: a NUL in it is kept, and then refused as a forbidden code point.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string low;
  for (char c : domain) low += lower(c);
  bool punycode = false;
  for (auto label : split_dots(low)) punycode = punycode || label.starts_with("xn--");
  if (ascii && !punycode) return low;
  // Opened on first need and kept for the life of the process; initialization of a function's
  // static runs once even when several threads arrive together.
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &err);
    if (U_FAILURE(err)) std::abort();  // only when ICU's data is missing from the system
    return u;
  }();
  // The errors of the rules the URL standard turns off.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU takes lengths as int32_t. This bound keeps both the input and the buffer of four times its
  // size plus 64 within that range.
  if (domain.size() > 0x7FFFFFF) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  // If the buffer is too small, ICU reports the length it needs and the second round runs with
  // that size.
  for (int round = 0; round < 2; ++round) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // Faults of the name itself are reported in info.errors, not in err, so both have to be
    // checked.
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  if (!special) {
    // The host of a non-special scheme is opaque: its case stays, nothing is decoded and "127.1"
    // is not read as an address.
    for (char c : input)
      if (forbidden_host_cp(static_cast<unsigned char>(c))) return std::nullopt;
    return encoded(input, EncodeSet::c0);
  }
  std::string domain = text::utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  // This check has to follow decoding and mapping, since both can bring in forbidden characters:
  // "a%2Fb" decodes to "a/b", and U+2100 maps to "a/c". The test for numbers comes later still, so
  // that it sees the final digits.
  for (char c : *ascii)
    if (forbidden_domain_cp(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots, because the path encoder leaves "%2e" as it was written.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_https(std::string_view text) {
  auto u = parse(text);
  return u && u->scheme == "https" && u->host && !u->host->empty();
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this mark, a path starting with "//" would be read back as a host. "a:/.//b" has the
    // path "//b" and is written with its "/." again.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  // Broken bytes become U+FFFD before anything is split, so later percent-encoding works on valid
  // UTF-8.
  input = text::utf8_lossy(input);

  Url url;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t p = 0;
  while (p < input.size() &&
         (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
    url.scheme += lower(input[p++]);
  // There is no base URL to resolve against, so a text without a scheme, such as "page", is
  // refused.
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  std::string_view rest = std::string_view(input).substr(p + 1);
  const bool special = url.special();
  const bool file = url.scheme == "file";
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::size_t i = 0;
  std::vector<std::string> segments;

  // Reads credentials, host and port from i and leaves i at the path, query, fragment or end.
  // False refuses the whole URL.
  auto parse_authority = [&]() -> bool {
    std::size_t end = i;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view auth = rest.substr(i, end - i);
    i = end;
    // The last "@" ends the credentials; the first ":" inside them starts the password.
    auto at = auth.rfind('@');
    std::string_view host_port = auth;
    if (at != std::string_view::npos) {
      std::string_view creds = auth.substr(0, at);
      host_port = auth.substr(at + 1);
      if (host_port.empty()) return false;
      auto colon = creds.find(':');
      // Earlier "@" signs belong to the credentials and are encoded: "u@v@h" gives the user name
      // "u%40v" and the host "h".
      url.username = encoded(creds.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos) url.password = encoded(creds.substr(colon + 1), EncodeSet::userinfo);
    }
    // A ":" outside brackets starts the port.
    bool brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t k = 0; k < host_port.size(); ++k) {
      char c = host_port[k];
      if (c == '[') brackets = true;
      if (c == ']') brackets = false;
      if (c == ':' && !brackets) {
        colon = k;
        break;
      }
    }
    std::string_view host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (host.empty()) return false;
      std::string_view port = host_port.substr(colon + 1);
      std::uint64_t v = 0;
      for (char c : port) {
        if (!is_digit(c)) return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v cannot overflow however long the text is.
        if (v > 65535) return false;
      }
      // For a scheme without a default the comparison is with nullopt, which differs from any
      // number, so the port is kept. An empty port, as in "h:", counts as none.
      if (!port.empty() && default_port(url.scheme) != v) url.port = static_cast<std::uint16_t>(v);
    }
    if (host.empty()) {
      if (special || at != std::string_view::npos) return false;
      url.host = "";
      return true;
    }
    url.host = parse_host(host, special);
    return url.host.has_value();
  };

  auto shorten = [&] {
    if (file && segments.size() == 1 && normalized_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  };
  // Path segments from position i to the query or fragment.
  auto parse_path = [&]() {
    std::string buffer;
    for (;;) {
      // The end has its own flag because a real NUL may occur in the text and must be encoded, not
      // taken for the end.
      bool at_end = i >= rest.size();
      char c = at_end ? '\0' : rest[i];
      if (at_end || is_slash(c) || c == '?' || c == '#') {
        bool slash = !at_end && is_slash(c);
        if (double_dot(buffer)) {
          shorten();
          // A dot segment at the very end leaves an empty segment, so that the path keeps its
          // closing slash: "/a/b/.." becomes "/a/".
          if (!slash) segments.emplace_back();
        } else if (single_dot(buffer)) {
          if (!slash) segments.emplace_back();
        } else {
          if (file && segments.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
          segments.push_back(buffer);
        }
        buffer.clear();
        if (!slash) break;
        ++i;
        continue;
      }
      append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
      ++i;
    }
  };

  if (file) {
    // file: [//host] path, with the drive-letter rules; "localhost" is no host.
    url.host = "";
    if (i < rest.size() && is_slash(rest[i])) {
      ++i;
      if (i < rest.size() && is_slash(rest[i])) {
        ++i;
        std::size_t end = i;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view host = rest.substr(i, end - i);
        if (!windows_drive_letter(host)) {
          if (!host.empty()) {
            auto h = parse_host(host, true);
            if (!h) return std::nullopt;
            url.host = *h == "localhost" ? "" : *h;
          }
          i = end;
        }
      }
    }
    if (i < rest.size() && is_slash(rest[i])) ++i;
    parse_path();
  } else if (special) {
    while (i < rest.size() && is_slash(rest[i])) ++i;
    if (!parse_authority()) return std::nullopt;
    if (i < rest.size() && is_slash(rest[i])) ++i;
    parse_path();
  } else if (!rest.empty() && rest[0] == '/') {
    i = 1;
    if (i < rest.size() && rest[i] == '/') {
      ++i;
      if (!parse_authority()) return std::nullopt;
      if (i < rest.size() && rest[i] == '/') {
        ++i;
        parse_path();
      }
    } else {
      parse_path();
    }
  } else {
    // As in "mailto:a@b": the text is kept as one piece, without segments or dot handling.
    url.opaque_path = true;
    while (i < rest.size() && rest[i] != '?' && rest[i] != '#')
      append_encoded(url.path, static_cast<unsigned char>(rest[i++]), EncodeSet::c0);
  }

  if (i < rest.size() && rest[i] == '?') {
    ++i;
    std::string q;
    while (i < rest.size() && rest[i] != '#')
      append_encoded(q, static_cast<unsigned char>(rest[i++]), special ? EncodeSet::special_query : EncodeSet::query);
    url.query = std::move(q);
  }
  if (i < rest.size() && rest[i] == '#') {
    ++i;
    url.fragment = encoded(rest.substr(i), EncodeSet::fragment);
  }
  if (!url.opaque_path) {
    // Each segment brings its own leading slash, so the segments "a" and "" give "/a/".
    for (const auto& s : segments) {
      url.path += '/';
      url.path += s;
    }
  }
  return url;
}

}  // namespace kiv::url
