// Build-time generator of an embedded asset table: reads the files of one or more folders, compresses each
// as one Brotli stream, computes the SHA-256 script hashes and writes a C++ source with the data, a
// hash-and-displace perfect-hash index keyed by path and the sorted hash list.
//
// usage: kiv_asset_pack <out.cpp> <function name> <url prefix>=<folder>...
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string raw;
  std::string packed;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "asset_pack: compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& raw) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(raw.data(), raw.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: kiv_asset_pack <out.cpp> <function> <prefix>=<folder>...\n";
    return 2;
  }
  std::vector<Entry> entries;
  for (int a = 3; a < argc; ++a) {
    std::string mapping = argv[a];
    auto eq = mapping.find('=');
    if (eq == std::string::npos) return 2;
    std::string prefix = mapping.substr(0, eq);
    fs::path dir = mapping.substr(eq + 1);
    if (!fs::is_directory(dir)) {
      std::cerr << "asset_pack: no folder " << dir << "\n";
      return 1;
    }
    for (auto& f : fs::recursive_directory_iterator(dir)) {
      if (!f.is_regular_file()) continue;
      std::string rel = fs::relative(f.path(), dir).generic_string();
      Entry e;
      e.path = prefix + rel;
      e.raw = read_all(f.path());
      e.packed = brotli(e.raw);
      entries.push_back(std::move(e));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.path < y.path; });
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].path == entries[i - 1].path) {
      std::cerr << "asset_pack: duplicate path " << entries[i].path << "\n";
      return 1;
    }
  const size_t n = entries.size();
  if (n == 0) {
    std::cerr << "asset_pack: no files\n";
    return 1;
  }

  // Hash and displace: keys fall into buckets by the first hash; buckets, largest first, each find a seed
  // under which all their keys land in free slots.
  const size_t nb = std::max<size_t>(1, (n + 3) / 4);
  std::vector<std::vector<size_t>> buckets(nb);
  for (size_t i = 0; i < n; ++i) buckets[kiv::shell::asset_hash(entries[i].path, 0) % nb].push_back(i);
  std::vector<size_t> order(nb);
  for (size_t b = 0; b < nb; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return buckets[x].size() > buckets[y].size(); });
  std::vector<uint32_t> seeds(nb, 0);
  std::vector<long> slot_of(n, -1);
  std::vector<bool> used(n, false);
  for (size_t b : order) {
    if (buckets[b].empty()) continue;
    for (uint32_t seed = 1;; ++seed) {
      std::vector<size_t> slots;
      bool fits = true;
      for (size_t k : buckets[b]) {
        size_t s = kiv::shell::asset_hash(entries[k].path, seed) % n;
        if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          fits = false;
          break;
        }
        slots.push_back(s);
      }
      if (!fits) {
        if (seed > 10'000'000) {
          std::cerr << "asset_pack: no perfect hash\n";
          return 1;
        }
        continue;
      }
      seeds[b] = seed;
      for (size_t j = 0; j < slots.size(); ++j) {
        used[slots[j]] = true;
        slot_of[buckets[b][j]] = static_cast<long>(slots[j]);
      }
      break;
    }
  }
  std::vector<const Entry*> table(n);
  for (size_t i = 0; i < n; ++i) table[slot_of[i]] = &entries[i];

  std::vector<std::string> hashes;
  for (const auto& e : entries) {
    auto ext = fs::path(e.path).extension().string();
    if (ext == ".js" || ext == ".mjs") hashes.push_back(script_hash(e.raw));
  }
  std::sort(hashes.begin(), hashes.end());

  std::ostringstream out;
  std::string fn = argv[2];
  out << "// Generated by kiv_asset_pack. Do not edit.\n#include \"shell/assets.hpp\"\n\nnamespace {\n";
  for (size_t i = 0; i < n; ++i) {
    out << "alignas(8) const unsigned char kData" << i << "[] = {";
    const auto& p = table[i]->packed;
    for (size_t j = 0; j < p.size(); ++j) {
      if (j % 32 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(p[j])) << ",";
    }
    out << "};\n";
  }
  out << "const kiv::shell::Asset kEntries[] = {\n";
  for (size_t i = 0; i < n; ++i)
    out << "  {" << c_string(table[i]->path) << ", kData" << i << ", " << table[i]->packed.size() << "u, "
        << table[i]->raw.size() << "u},\n";
  out << "};\nconst unsigned kSeeds[] = {";
  for (size_t b = 0; b < nb; ++b) out << seeds[b] << "u,";
  out << "};\nconst std::string_view kHashes[] = {";
  for (const auto& h : hashes) out << "\n  " << c_string(h) << ",";
  if (hashes.empty()) out << "\"\"";
  out << "};\n}  // namespace\n\n";
  out << "const kiv::shell::AssetTable& " << fn << "() {\n"
      << "  static const kiv::shell::AssetTable table(kEntries, " << n << "u, kSeeds, " << nb << "u, kHashes, "
      << hashes.size() << "u);\n  return table;\n}\n";

  std::string text = out.str();
  fs::path target = argv[1];
  // Rewrite only when the content changed, so an unchanged UI does not rebuild its users.
  if (fs::exists(target) && read_all(target) == text) return 0;
  std::ofstream(target, std::ios::binary) << text;
  return 0;
}
