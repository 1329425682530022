// The WHATWG URL parser, as far as the serialised path and query of an absolute URL depend on it: a URL that a
// browser refuses must be refused here too (the text is then signed as it stands), and a URL it accepts must
// give the path and query that the browser sends.
#include "app_sign/signing_path.hpp"

#include <cstdint>
#include <vector>

namespace kiv::app_sign {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

bool is_special(const std::string& s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

enum class EncodeSet { c0, fragment, query, special_query, path };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
  }
  return false;
}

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

// Replaces invalid UTF-8 by U+FFFD, as the parser sees its input as code points.
std::string to_scalar_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      bad();
      continue;
    }
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      bad();
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::vector<std::uint8_t> percent_decode(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<std::uint8_t>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<std::uint8_t>(s[i]));
    }
  }
  return out;
}

bool forbidden_host_cp(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_cp(unsigned char c) {
  return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv6 parser's verdict only (the address itself does not reach the path).
bool valid_ipv6(std::string_view in) {
  std::uint16_t pieces[8] = {};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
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
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return false;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return false;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return false;
          ++p;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    pieces[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) return true;
  return piece == 8;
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
      if (d >= radix) return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // large enough to fail every range check
  }
  return v;
}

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
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

bool valid_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  return numbers.back() < limit;
}

// The host parser's verdict for a host text of the authority.
bool valid_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    return valid_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_cp(static_cast<unsigned char>(c))) return false;
    return true;
  }
  auto bytes = percent_decode(input);
  std::string decoded = to_scalar_values(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string ascii;
  for (char c : decoded) ascii += lower(c);
  if (ascii.empty()) return false;
  for (char c : ascii)
    if (forbidden_domain_cp(static_cast<unsigned char>(c))) return false;
  if (ends_in_number(ascii)) return valid_ipv4(ascii);
  return true;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
struct PathBuilder {
  std::string scheme;
  bool special = false;
  std::vector<std::string> segments;

  void shorten() {
    if (scheme == "file" && segments.size() == 1 && normalized_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  }
};

}  // namespace

std::optional<ParsedUrlPath> parse_url_path(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  input = to_scalar_values(input);

  // Scheme.
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t p = 0;
  std::string scheme;
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
    scheme += lower(input[p++]);
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  ++p;
  std::string_view rest = std::string_view(input).substr(p);

  PathBuilder pb;
  pb.scheme = scheme;
  pb.special = is_special(scheme);
  const bool special = pb.special;
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  ParsedUrlPath out;
  out.scheme = scheme;
  std::size_t i = 0;
  bool has_host = false;

  auto parse_authority = [&]() -> bool {
    // Authority up to the path, query or fragment; the last "@" ends the credentials.
    std::size_t end = i;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view auth = rest.substr(i, end - i);
    i = end;
    auto at = auth.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? auth : auth.substr(at + 1);
    if (at != std::string_view::npos && host_port.empty()) return false;
    // Host and port: a ":" outside brackets starts the port.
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
        if (v > 65535) return false;
      }
    }
    if (special && host.empty()) return false;
    if (!host.empty() && !valid_host(host, special)) return false;
    has_host = true;
    return true;
  };

  // Path segments from position i to the query or fragment.
  auto parse_path = [&]() {
    std::string buffer;
    for (;;) {
      bool at_end = i >= rest.size();
      char c = at_end ? '\0' : rest[i];
      if (at_end || is_slash(c) || c == '?' || c == '#') {
        bool slash = !at_end && is_slash(c);
        if (double_dot(buffer)) {
          pb.shorten();
          if (!slash) pb.segments.emplace_back();
        } else if (single_dot(buffer)) {
          if (!slash) pb.segments.emplace_back();
        } else {
          if (scheme == "file" && pb.segments.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
          pb.segments.push_back(buffer);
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

  bool opaque = false;
  std::string opaque_path;

  if (scheme == "file") {
    // file: [//host] path, with the drive-letter rules.
    if (i < rest.size() && is_slash(rest[i])) {
      ++i;
      if (i < rest.size() && is_slash(rest[i])) {
        ++i;
        std::size_t end = i;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view host = rest.substr(i, end - i);
        if (windows_drive_letter(host)) {
          // A drive letter where the host would be: it is the path's first segment.
        } else {
          if (!host.empty()) {
            bool ok = valid_host(host, true);
            if (!ok) return std::nullopt;
          }
          i = end;
        }
        has_host = true;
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
      } else if (i < rest.size() && rest[i] != '?' && rest[i] != '#') {
        parse_path();
      }
    } else {
      parse_path();
    }
  } else {
    opaque = true;
    while (i < rest.size() && rest[i] != '?' && rest[i] != '#') append_encoded(opaque_path, static_cast<unsigned char>(rest[i++]), EncodeSet::c0);
  }

  if (i < rest.size() && rest[i] == '?') {
    ++i;
    std::string q;
    while (i < rest.size() && rest[i] != '#')
      append_encoded(q, static_cast<unsigned char>(rest[i++]), special ? EncodeSet::special_query : EncodeSet::query);
    out.query = std::move(q);
  }

  if (opaque) {
    out.path = opaque_path;
  } else {
    (void)has_host;
    for (const auto& s : pb.segments) {
      out.path += '/';
      out.path += s;
    }
  }
  return out;
}

std::string signing_path_of(std::string_view url) {
  auto parsed = parse_url_path(url);
  if (!parsed) return std::string(url);
  std::string out = parsed->path;
  if (parsed->query) {
    out += '?';
    out += *parsed->query;
  }
  return out;
}

}  // namespace kiv::app_sign
