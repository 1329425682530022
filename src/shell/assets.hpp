#pragma once
// The embedded UI files: each stored as one Brotli stream, reached through a static perfect-hash index keyed
// by its path ("/index.html", "/assets/..."), decompressed only when a page asks for it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv::shell {

struct Asset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;      // stored (compressed) bytes
  std::size_t raw_size;  // decompressed bytes
};

class AssetTable {
 public:
  constexpr AssetTable(const Asset* entries, std::size_t count, const unsigned* seeds, std::size_t seed_count,
                       const std::string_view* hashes, std::size_t hash_count)
      : entries_(entries),
        count_(count),
        seeds_(seeds),
        seed_count_(seed_count),
        hashes_(hashes),
        hash_count_(hash_count) {}

  // One probe of the index.
  const Asset* find(std::string_view path) const;
  // In the index's order.
  std::span<const Asset> entries() const { return {entries_, count_}; }
  // "'sha256-<base64>'" of every script, ascending.
  std::span<const std::string_view> script_hashes() const { return {hashes_, hash_count_}; }

 private:
  const Asset* entries_;
  std::size_t count_;
  const unsigned* seeds_;
  std::size_t seed_count_;
  const std::string_view* hashes_;
  std::size_t hash_count_;
};

Result<std::string> decompress(const Asset& a);

// The content type of a path by its extension.
std::string_view mime_type_for(std::string_view path);

struct ServedAsset {
  std::string path;  // the entry that answered
  std::string mime;
  std::string bytes;
};

// Answers a page's request: the path, else the path + ".html", else the path + "/index.html", else the page
// "/index.html". An error only when the table holds no page at all or an entry is corrupt.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace kiv::shell
