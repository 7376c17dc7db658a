#include "tiles/overzoom.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tiles/catmull_rom.hpp"
#include "tiles/image_codec.hpp"

namespace pelliton {

namespace {

constexpr int kJpegQuality = 85;

struct ResizedRows {
  CatmullRomResizer* resizer;
  uint8_t* row;
};

const uint8_t* next_resized(void* context) noexcept {
  auto* s = static_cast<ResizedRows*>(context);
  s->resizer->next_row(s->row);
  return s->row;
}

// The JPEG path takes 8-bit RGB: grey is copied into the three channels, 16-bit samples
// are reduced to the nearest 8-bit value.
struct RgbRows {
  CatmullRomResizer* resizer;
  PixelLayout layout;
  uint32_t width;
  uint8_t* row;
  uint8_t* rgb;
};

const uint8_t* next_rgb(void* context) noexcept {
  auto* s = static_cast<RgbRows*>(context);
  s->resizer->next_row(s->row);
  if (s->layout.sample_bytes == 1) {
    if (s->layout.channels == 3) return s->row;
    for (uint32_t x = 0; x < s->width; ++x) s->rgb[3 * x] = s->rgb[3 * x + 1] = s->rgb[3 * x + 2] = s->row[x];
    return s->rgb;
  }
  const size_t n = size_t{s->width} * s->layout.channels;
  for (size_t i = 0; i < n; ++i) {
    uint16_t v;
    std::memcpy(&v, s->row + 2 * i, 2);
    const auto b = static_cast<uint8_t>((v + 128u) / 257u);
    if (s->layout.channels == 3) {
      s->rgb[i] = b;
    } else {
      s->rgb[3 * i] = s->rgb[3 * i + 1] = s->rgb[3 * i + 2] = b;
    }
  }
  return s->rgb;
}

std::optional<std::string> render(std::string_view parent, uint32_t dz, uint32_t dx, uint32_t dy) {
  // Decided from the header, before any sample is decoded: the side (width >> dz) must not
  // be 0, and the result (of the parent's own size) must be one its encoder takes: JPEG
  // without alpha, PNG with it. This also bounds the rows, so that a render's peak memory
  // stays near the decoded size plus one output image.
  DecodeLimits limits;
  limits.max_sample_bytes = kOverzoomMaxDecodedBytes;
  limits.min_width = dz < 32 ? uint32_t{1} << dz : UINT32_MAX;
  limits.max_side_without_alpha = kJpegMaxSide;
  limits.max_side_with_alpha = kPngMaxSide;
  DecodedImage img;
  if (!decode_image(parent, limits, img)) return std::nullopt;
  const uint32_t W = img.width;
  const uint32_t H = img.height;
  // The side comes from the width alone and serves both directions.
  const uint32_t s = dz < 32 ? W >> dz : 0;
  if (s == 0) return std::nullopt;
  // Unsigned 32-bit throughout, clamped to the image; h is 0 for a parent less tall than
  // wide when dy * s >= H, which enlarges to all-zero samples.
  const uint32_t x0 = std::min(dx * s, W);
  const uint32_t y0 = std::min(dy * s, H);
  const uint32_t w = std::min(s, W - x0);
  const uint32_t h = std::min(s, H - y0);
  const PixelLayout layout = img.layout;
  PixelView crop{nullptr, img.stride, w, h};
  if (w != 0 && h != 0) crop.data = img.data() + size_t{y0} * img.stride + size_t{x0} * layout.channels * layout.sample_bytes;

  CatmullRomResizer resizer(crop, layout, W, H);
  std::vector<uint8_t> row(resizer.row_bytes());
  if (layout.channels == 2 || layout.channels == 4) {
    ResizedRows rows{&resizer, row.data()};
    return encode_png(W, H, layout, RowSource{next_resized, &rows});
  }
  std::vector<uint8_t> rgb(layout.channels == 3 && layout.sample_bytes == 1 ? 0 : size_t{W} * 3);
  RgbRows rows{&resizer, layout, W, row.data(), rgb.data()};
  return encode_jpeg_rgb(W, H, kJpegQuality, RowSource{next_rgb, &rows});
}

}  // namespace

std::optional<std::string> render_overzoom(std::string_view parent, uint32_t dz, uint32_t dx, uint32_t dy) {
  try {
    return render(parent, dz, dx, dy);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace pelliton
