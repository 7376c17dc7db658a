#pragma once
// The default window icon: the program's own icon resource at the system's large-icon
// size, as RGBA. The resource holds the icon as PNG images of several sizes (on Linux
// compiled in, keyed "/<size>.png"); the image nearest above the wanted size is decoded and,
// if its size differs, scaled. Every failure gives no icon: the windows then have none.
#include <cstdint>
#include <optional>
#include <vector>

#include "manifest/asset_bundle.hpp"

namespace pelliton {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows top to bottom, 4 bytes a pixel: red, green, blue, alpha
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// The system's large-icon width and height; a value below 1 counts as 32.
struct IconMetrics {
  int32_t width = 32;
  int32_t height = 32;
};
// Linux has no such system setting; 32 x 32 is what Windows reports at normal density.
inline constexpr IconMetrics default_icon_metrics{32, 32};

// An icon as the system hands it over: a colour image and a mask, both rows top to bottom
// at 4 bytes a pixel in blue, green, red, alpha order (the mask's first byte 0 where the
// icon is opaque).
struct IconBitmaps {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> colour;
  std::vector<uint8_t> mask;
};

// Colour to RGBA. When no colour pixel has a non-zero alpha byte, the alpha comes from the
// mask: 255 where the mask pixel's first byte is 0, 0 elsewhere, over as many pixels as both
// hold. Nothing when the colour image is shorter than width x height.
std::optional<RgbaImage> icon_from_bitmaps(const IconBitmaps& icon);

// The icon of the resource as `width` x `height` colour and mask bitmaps (a PNG image
// without alpha gives a colour image whose alpha bytes are all 0 and an all-opaque mask).
std::optional<IconBitmaps> load_icon_bitmaps(const AssetBundle& resource, uint32_t width, uint32_t height);

// The whole road: the metrics, the resource's icon at that size, RGBA.
std::optional<RgbaImage> load_default_window_icon(const AssetBundle* resource, IconMetrics metrics);

}  // namespace pelliton
