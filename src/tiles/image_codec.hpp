#pragma once
// PNG (libpng) and JPEG (libjpeg-turbo) decoding into memory and row-by-row encoding, for
// the enlargement of coarser tiles. Every failure is a plain `false`/nothing: the libraries'
// own error paths (longjmp) never cross a C++ frame with live destructors, and nothing is
// printed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tiles/catmull_rom.hpp"

namespace pelliton {

enum class ImageFormat { unknown, png, jpeg };

// The format by signature only (at most the first 16 bytes).
ImageFormat sniff_image_format(std::string_view bytes);

// Decoded samples; the storage is reused by the thread's next decode when it is small.
class DecodedImage {
 public:
  DecodedImage() = default;
  ~DecodedImage();
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;

  uint32_t width = 0;
  uint32_t height = 0;
  PixelLayout layout{};
  size_t stride = 0;

  const uint8_t* data() const { return data_; }
  uint8_t* allocate(size_t bytes);  // uninitialised; nullptr when out of memory

 private:
  std::unique_ptr<uint8_t[]> storage_;
  size_t capacity_ = 0;
  uint8_t* data_ = nullptr;
};

// The widest and tallest image the JPEG encoder takes (libjpeg's own limit), and the PNG
// encoder (libpng's default limit, which encode_png keeps).
inline constexpr uint32_t kJpegMaxSide = 65500;
inline constexpr uint32_t kPngMaxSide = 1000000;

// What a decode refuses from the header alone, before any sample is allocated or decoded.
struct DecodeLimits {
  uint64_t max_sample_bytes = 0;  // decoded samples above this
  uint32_t min_width = 1;         // narrower images
  // Images wider or taller than these, without and with alpha (a caller that encodes the
  // result as JPEG or, with alpha, as PNG passes kJpegMaxSide and kPngMaxSide).
  uint32_t max_side_without_alpha = UINT32_MAX;
  uint32_t max_side_with_alpha = UINT32_MAX;
};

// PNG: palette expanded to RGB (RGBA with a transparency chunk), grey below 8 bits to 8 bits,
// a transparency chunk of grey or RGB to an alpha channel, 16-bit samples kept (host order).
// JPEG: 8-bit grey or 8-bit RGB. Images beyond the limits are refused from their header,
// before anything is allocated for them. Truncated or
// corrupt data fails.
bool decode_image(std::string_view bytes, uint64_t max_sample_bytes, DecodedImage& out);
bool decode_image(std::string_view bytes, const DecodeLimits& limits, DecodedImage& out);

// Hands an encoder its rows, top to bottom; each row stays valid until the next call.
struct RowSource {
  const uint8_t* (*next)(void* context) noexcept;
  void* context;
};

// PNG of the given layout (channels 1..4, 8- or 16-bit host-order samples), not interlaced.
std::optional<std::string> encode_png(uint32_t width, uint32_t height, PixelLayout layout, RowSource rows);

// Baseline JPEG of 8-bit RGB rows: JFIF 1.02 with density 1x1 and no units, YCbCr 4:4:4,
// the standard tables scaled for `quality`, the standard Huffman tables.
std::optional<std::string> encode_jpeg_rgb(uint32_t width, uint32_t height, int quality, RowSource rows);

}  // namespace pelliton
