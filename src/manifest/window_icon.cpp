/*
 * Builds the default window icon from PNG resources. load_icon_bitmaps picks the entry whose
 * "/<size>.png" path fits the wanted size best, then decompresses and decodes it to straight 8-bit
 * RGBA. If the size differs it area-scales the image, then packs it as blue-green-red-alpha colour
 * plus mask bitmaps. icon_from_bitmaps turns such bitmaps into RGBA. load_default_window_icon
 * chains the two and turns any exception into no icon.
 */
#include "manifest/window_icon.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <string_view>

#include "tiles/image_codec.hpp"

namespace pelliton {
namespace {

// The bound handed to decode_image: 64 << 20 bytes, 64 MiB.
constexpr uint64_t max_icon_sample_bytes = 64ull << 20;

// Decoded pixels as straight RGBA, 8 bits a sample.
struct Rgba8 {
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
  std::vector<uint8_t> px;
};

std::optional<Rgba8> decode_rgba(const std::vector<uint8_t>& png) {
  DecodedImage img;
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (sniff_image_format(bytes) != ImageFormat::png || !decode_image(bytes, max_icon_sample_bytes, img)) {
    return std::nullopt;
  }
  const uint32_t ch = img.layout.channels;
  const uint32_t sb = img.layout.sample_bytes;
  // Only 1 to 4 channels of 8 or 16 bits and a non-empty image are accepted; has_alpha below is
  // set for 2 (grey plus alpha) and 4 (RGBA) channels.
  if (ch < 1 || ch > 4 || (sb != 1 && sb != 2) || img.width == 0 || img.height == 0) return std::nullopt;
  Rgba8 out{img.width, img.height, ch == 2 || ch == 4, {}};
  out.px.resize(size_t{img.width} * img.height * 4);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* row = img.data() + y * img.stride;
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t s[4];
      for (uint32_t c = 0; c < ch; ++c) {
        const uint8_t* p = row + (size_t{x} * ch + c) * sb;
        if (sb == 1) {
          s[c] = *p;
        } else {
          uint16_t v;  // host order
          std::memcpy(&v, p, 2);
          // A 16-bit sample keeps its high byte: 0xABCD becomes 0xAB.
          s[c] = static_cast<uint8_t>(v >> 8);
        }
      }
      uint8_t* d = &out.px[(size_t{y} * img.width + x) * 4];
      if (ch <= 2) {
        // Grey goes to all three colour bytes; without an alpha channel the pixel is opaque.
        d[0] = d[1] = d[2] = s[0];
        d[3] = ch == 2 ? s[1] : 255;
      } else {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = ch == 4 ? s[3] : 255;
      }
    }
  }
  return out;
}

// Area average over each target pixel's footprint, colour weighted by alpha so that
// transparent pixels lend no colour to the edges.
Rgba8 scale(const Rgba8& src, uint32_t width, uint32_t height) {
  Rgba8 out{width, height, src.has_alpha, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * src.height / height);
    // The footprint is source rows y0 to y1: shrinking 48 rows to 32, y = 1 covers rows 1 and 2.
    // The max keeps at least one row when enlarging, so n is never 0.
    const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * src.height / height));
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t x0 = static_cast<uint32_t>(uint64_t{x} * src.width / width);
      const uint32_t x1 = std::max(x0 + 1, static_cast<uint32_t>(uint64_t{x + 1} * src.width / width));
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (uint32_t sy = y0; sy < y1; ++sy) {
        for (uint32_t sx = x0; sx < x1; ++sx) {
          const uint8_t* p = &src.px[(size_t{sy} * src.width + sx) * 4];
          r += uint64_t{p[0]} * p[3];
          g += uint64_t{p[1]} * p[3];
          b += uint64_t{p[2]} * p[3];
          a += p[3];
          ++n;
        }
      }
      uint8_t* d = &out.px[(size_t{y} * width + x) * 4];
      // A fully transparent footprint leaves the colour bytes at the vector's zeros.
      if (a != 0) {
        // Rounded to nearest: red 200 at alpha 255 averaged with a pixel at alpha 0 gives r =
        // 51000, a = 255, so red 200 and alpha (255 + 1) / 2 = 128.
        d[0] = static_cast<uint8_t>((r + a / 2) / a);
        d[1] = static_cast<uint8_t>((g + a / 2) / a);
        d[2] = static_cast<uint8_t>((b + a / 2) / a);
      }
      d[3] = static_cast<uint8_t>((a + n / 2) / n);
    }
  }
  return out;
}

// The size of a resource image from its path "/<size>.png".
std::optional<uint32_t> image_size(std::string_view path) {
  if (path.size() < 6 || path.front() != '/' || !path.ends_with(".png")) return std::nullopt;
  // Drops the leading '/' and the trailing ".png". from_chars must consume every digit and give a
  // non-zero value, so "/032.png" counts as 32 but "/x.png" and "/0.png" are skipped.
  const std::string_view digits = path.substr(1, path.size() - 5);
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<RgbaImage> icon_from_bitmaps(const IconBitmaps& icon) {
  const size_t pixels = size_t{icon.width} * icon.height;
  // The colour vector may be longer; only width x height x 4 bytes are copied.
  if (icon.colour.size() < pixels * 4) return std::nullopt;
  RgbaImage out{icon.width, icon.height, std::vector<uint8_t>(icon.colour.begin(), icon.colour.begin() + pixels * 4)};
  bool any_alpha = false;
  // The mask is used only when every colour alpha byte is 0, as with a 24-bit image.
  for (size_t i = 0; i < pixels && !any_alpha; ++i) any_alpha = out.pixels[i * 4 + 3] != 0;
  if (!any_alpha) {
    const size_t n = std::min(pixels, icon.mask.size() / 4);
    for (size_t i = 0; i < n; ++i) out.pixels[i * 4 + 3] = icon.mask[i * 4] == 0 ? 255 : 0;
  }
  // The swap runs after the alpha pass, so it is the same for colour and mask alpha.
  for (size_t i = 0; i < pixels; ++i) std::swap(out.pixels[i * 4], out.pixels[i * 4 + 2]);  // BGRA -> RGBA
  return out;
}

std::optional<IconBitmaps> load_icon_bitmaps(const AssetBundle& resource, uint32_t width, uint32_t height) {
  // Like the system's icon loader: the smallest image at least as large as wanted, else the
  // largest there is.
  const uint32_t wanted = std::max(width, height);
  const AssetEntry* best = nullptr;
  uint32_t best_size = 0;
  for (const AssetEntry& e : resource.entries) {
    const auto size = image_size(e.path);
    if (!size) continue;
    // With wanted 32 and sizes 16, 48, 64, 32 in that order, the choice goes 16, then 48 (still
    // below wanted, so larger wins), keeps 48 over 64, then takes 32. With only 16 and 24 it ends
    // at 24.
    const bool better = best == nullptr || (best_size < wanted ? *size > best_size : (*size >= wanted && *size < best_size));
    if (better) {
      best = &e;
      best_size = *size;
    }
  }
  if (best == nullptr) return std::nullopt;
  const auto png = decompress_asset(*best);
  if (!png) return std::nullopt;
  auto rgba = decode_rgba(*png);
  if (!rgba) return std::nullopt;
  if (rgba->width != width || rgba->height != height) rgba = scale(*rgba, width, height);

  // Both bitmaps have the decoded or scaled image's byte count, width x height x 4.
  IconBitmaps icon{width, height, std::vector<uint8_t>(rgba->px.size()), std::vector<uint8_t>(rgba->px.size())};
  for (size_t i = 0; i < rgba->px.size(); i += 4) {
    const uint8_t a = rgba->px[i + 3];
    icon.colour[i] = rgba->px[i + 2];
    icon.colour[i + 1] = rgba->px[i + 1];
    icon.colour[i + 2] = rgba->px[i];
    icon.colour[i + 3] = rgba->has_alpha ? a : 0;  // a 24-bit image carries no alpha
    // The mask is all 0xFF (transparent) where alpha is 0, and 0 (opaque) everywhere for an image
    // without alpha.
    const uint8_t m = rgba->has_alpha && a == 0 ? 0xFF : 0;
    std::fill_n(&icon.mask[i], 4, m);
  }
  return icon;
}

std::optional<RgbaImage> load_default_window_icon(const AssetBundle* resource, IconMetrics metrics) {
  // The fallback to 32 happens before the null check, so a null resource still returns nothing.
  const uint32_t width = metrics.width < 1 ? 32u : static_cast<uint32_t>(metrics.width);
  const uint32_t height = metrics.height < 1 ? 32u : static_cast<uint32_t>(metrics.height);
  if (resource == nullptr) return std::nullopt;
  try {
    const auto bitmaps = load_icon_bitmaps(*resource, width, height);
    if (!bitmaps) return std::nullopt;
    return icon_from_bitmaps(*bitmaps);
  } catch (const std::exception&) {
    return std::nullopt;  // e.g. out of memory for absurd metrics: no icon, start-up goes on
  }
}

}  // namespace pelliton
