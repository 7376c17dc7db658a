// render_overzoom on arbitrary bytes. The first three bytes choose dz (1..8), dx and dy
// (below 2^dz, as the callers guarantee); the rest is the parent. A result must be a
// complete PNG or JPEG of the parent's size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tiles/image_codec.hpp"
#include "tiles/overzoom.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t dz = 1 + (data[0] & 7);
  const uint32_t mask = (1u << dz) - 1;
  const uint32_t dx = data[1] & mask;
  const uint32_t dy = data[2] & mask;
  const std::string_view parent(reinterpret_cast<const char*>(data + 3), size - 3);
  const auto out = pelliton::render_overzoom(parent, dz, dx, dy);
  if (!out) return 0;
  pelliton::DecodedImage result, source;
  if (!pelliton::decode_image(*out, pelliton::kOverzoomMaxDecodedBytes, result)) std::abort();
  if (!pelliton::decode_image(parent, pelliton::kOverzoomMaxDecodedBytes, source)) std::abort();
  if (result.width != source.width || result.height != source.height) std::abort();
  return 0;
}
