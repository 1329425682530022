/*
 * Finds embedded Brotli-compressed files by path and unpacks them for the UI's requests. A request
 * is turned into candidate paths, the table looks each one up by hash, and the first hit is
 * decompressed and given a MIME type. Unmatched requests get the index page.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include "app_log/app_log.hpp"
#include "shell/asset_hash.hpp"

namespace kiv::shell {

namespace {
constexpr std::string_view kTarget = "kiv_zuvu_agent::shell::assets";
}

// Two-step hash lookup: hashing with seed 0 picks a stored seed, and hashing again with that seed
// picks the single slot to check. Unknown paths also land on a slot, so the final comparison
// decides.
const Asset* AssetTable::find(std::string_view path) const {
  if (count_ == 0 || seed_count_ == 0) return nullptr;
  unsigned seed = seeds_[asset_hash(path, 0) % seed_count_];
  const Asset& a = entries_[asset_hash(path, seed) % count_];
  return a.path == path ? &a : nullptr;
}

Result<std::string> decompress(const Asset& a) {
  std::string out(a.raw_size, '\0');
  size_t size = out.size();
  // `size` goes in as the buffer's capacity and comes back as the bytes written, so output shorter
  // than recorded is refused too.
  auto rc = BrotliDecoderDecompress(a.size, a.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != a.raw_size)
    return Error(fmt::format("corrupt embedded file {}", a.path));
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // In "/v1.2/readme" the last dot (3) precedes the last slash (5), so it belongs to a folder and
  // is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  auto ext = path.substr(dot + 1);
  struct M {
    std::string_view ext, mime;
  };
  static constexpr M kTypes[] = {
      {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
      {"wasm", "application/wasm"}, {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"txt", "text/plain"},        {"map", "application/json"},  {"wav", "audio/wav"},
  };
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.mime;
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string path = p.empty() ? std::string("index.html") : std::string(p);
  const Asset* hit = nullptr;
  // "/settings" tries "/settings", "/settings.html", then "/settings/index.html".
  for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
    hit = table.find(candidate);
    if (hit) break;
    log::debug(kTarget, "asset {} not found", candidate);
  }
  if (!hit) hit = table.find("/index.html");
  if (!hit) return Error("the embedded UI has no index.html");
  auto bytes = decompress(*hit);
  if (!bytes) return bytes.error();
  ServedAsset out;
  out.path = std::string(hit->path);
  // The type follows the file found, not the request: "/settings" answered by "/settings.html" is
  // text/html.
  out.mime = std::string(mime_type_for(hit->path));
  out.bytes = std::move(bytes).value();
  return out;
}

}  // namespace kiv::shell
