#include "manifest/asset_bundle.hpp"

#include <brotli/decode.h>

#include <cstdlib>
#include <memory>

#include "manifest/asset_hash.hpp"

namespace pelliton {
namespace {

// The decoder's own working memory (its window of up to 4 MiB and its tables), kept per
// thread from one lookup to the next. Fresh, it would come from mmap every time and cost
// more page faults than the decoding itself; the decoded content is never kept.
class DecoderScratch {
 public:
  ~DecoderScratch() {
    for (Block& b : blocks_) std::free(b.data);
  }
  static void* allocate(void* opaque, size_t size) { return static_cast<DecoderScratch*>(opaque)->take(size); }
  static void release(void* opaque, void* address) { static_cast<DecoderScratch*>(opaque)->give_back(address); }

 private:
  struct Block {
    void* data;
    size_t size;
    bool in_use;
  };
  static constexpr size_t max_blocks = 16;

  void* take(size_t size) {
    Block* best = nullptr;
    for (Block& b : blocks_) {
      if (!b.in_use && b.size >= size && (best == nullptr || b.size < best->size)) best = &b;
    }
    if (best != nullptr) {
      best->in_use = true;
      return best->data;
    }
    void* data = std::malloc(size);
    if (data == nullptr) return nullptr;
    if (blocks_.size() < max_blocks) {
      blocks_.push_back({data, size, true});
    } else {
      overflow_.push_back(data);  // more at once than usual: not kept
    }
    return data;
  }
  void give_back(void* address) {
    if (address == nullptr) return;
    for (Block& b : blocks_) {
      if (b.data == address) {
        b.in_use = false;
        return;
      }
    }
    std::erase(overflow_, address);
    std::free(address);
  }

  std::vector<Block> blocks_;
  std::vector<void*> overflow_;
};

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

const AssetEntry* AssetBundle::find(std::string_view path) const {
  if (slots.empty() || displacements.empty()) return nullptr;
  const uint32_t d = displacements[asset_path_hash(path, seed) & (displacements.size() - 1)];
  const uint64_t slot = asset_slot_hash(path, seed, d) & (slots.size() - 1);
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
  thread_local DecoderScratch scratch;
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(&DecoderScratch::allocate, &DecoderScratch::release, &scratch));
  if (!decoder) return std::nullopt;
  std::vector<uint8_t> out(entry.size);
  size_t in_left = entry.stored.size();
  const auto* in = reinterpret_cast<const uint8_t*>(entry.stored.data());
  size_t out_left = out.size();
  uint8_t* next_out = out.data();
  // One call suffices: the size is known, so the output buffer is exactly large enough; a
  // stream that wants more output, or more input, is not this entry's.
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next_out, nullptr);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_left != 0 || in_left != 0) return std::nullopt;
  return out;
}

}  // namespace pelliton
