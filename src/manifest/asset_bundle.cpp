#include "manifest/asset_bundle.hpp"

#include <brotli/decode.h>

#include "manifest/asset_hash.hpp"

namespace pelliton {

const AssetEntry* AssetBundle::find(std::string_view path) const {
  if (slots.empty()) return nullptr;
  const uint64_t slot = asset_path_hash(path, seed) & (slots.size() - 1);
  const int32_t index = slots[slot];
  if (index < 0) return nullptr;
  const AssetEntry& entry = entries[static_cast<size_t>(index)];
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<uint8_t>> AssetBundle::lookup(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return decompress_asset(*entry);
}

std::optional<std::vector<uint8_t>> decompress_asset(const AssetEntry& entry) {
  std::vector<uint8_t> out(entry.size);
  size_t decoded = out.size();
  const auto* in = reinterpret_cast<const uint8_t*>(entry.stored.data());
  // One call suffices: the size is known, so the output buffer is exactly large enough.
  if (BrotliDecoderDecompress(entry.stored.size(), in, &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace pelliton
