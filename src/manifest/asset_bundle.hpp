#pragma once
// The page's files, compiled into the program as a table of brotli streams
// (tools/bundle_gen writes the table when the program is built). Lookup is by exact path
// with a leading "/", case-sensitive, through a hash table fixed at build time; every lookup
// decompresses into a new buffer, so nothing is shared or cached and any thread may look up
// at any time.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pelliton {

struct AssetEntry {
  std::string_view path;    // "/vendor/leaflet.js"
  std::string_view stored;  // one brotli stream (RFC 7932)
  uint64_t size;            // bytes the stream decompresses to
};

struct AssetBundle {
  std::span<const AssetEntry> entries;  // table order
  // Open slots of the fixed hash: index into `entries`, or -1. A power of two long.
  std::span<const int32_t> slots;
  // One per bucket of paths, a power of two long: the variant of the slot hash that gives
  // the bucket's paths their slots.
  std::span<const uint32_t> displacements;
  uint64_t seed;
  // One script-source expression ('sha256-...') for every ".js" file, in table order.
  std::span<const std::string_view> hashes;

  // The entry whose path equals `path` byte for byte, or nullptr.
  const AssetEntry* find(std::string_view path) const;
  // The file's content, decompressed into a new buffer; nothing when the path is no key.
  std::optional<std::vector<uint8_t>> lookup(std::string_view path) const;
  // The same script hashes for every path.
  std::span<const std::string_view> script_hashes(std::string_view /*path*/) const { return hashes; }
};

// Decompresses one stored entry into a new buffer; nothing if the stream does not decode to
// exactly `entry.size` bytes.
std::optional<std::vector<uint8_t>> decompress_asset(const AssetEntry& entry);

// The bundle built from dist/ (defined by the generated table; link pelliton_embedded).
const AssetBundle& embedded_asset_bundle();

}  // namespace pelliton
