#pragma once
// Enlargement of a coarser tile where no tile of the wanted zoom level can be had.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelliton {

// Decoded samples of a parent above this are refused from its header, before anything is
// allocated or decoded. The enlargement has the parent's own size, so its cost grows with
// the parent's samples: a few hundred kilobytes of PNG can decode to hundreds of MiB and
// take seconds to enlarge. Tile services send tiles 256 or 512 pixels square; the largest
// of them, 512 x 512 RGBA at 16 bits per sample, decodes to 2 MiB, and enlarging that much
// stays within about a quarter second of CPU (PNG of noise, the costliest content).
inline constexpr uint64_t kOverzoomMaxDecodedBytes = uint64_t{512} * 512 * 4 * 2;

// Decodes `parent` (PNG or JPEG, told by its signature), cuts out square (dx, dy) of its
// 2^dz by 2^dz grid (side: the width shifted right by dz, limited to the image), enlarges
// it to the parent's own size with the Catmull-Rom filter and encodes the result: a PNG of
// the parent's layout when that has alpha, otherwise an RGB JPEG at quality 85. Nothing
// on any failure. Callers pass dz 1 to 8 and dx, dy below 2^dz. A pure function: safe to
// call from any number of threads at once.
std::optional<std::string> render_overzoom(std::string_view parent, uint32_t dz, uint32_t dx, uint32_t dy);

}  // namespace pelliton
