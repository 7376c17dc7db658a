#pragma once
// Small images for the fetch and scheme-server tests: PNG and JPEG tiles made in memory,
// PNG decoding to look at an enlargement, and the MD5 with which a test placeholder is
// described.
#include <openssl/evp.h>
#include <png.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tiles/image_codec.hpp"
#include "tiles/tile_cache.hpp"

namespace pelliton::testing {

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// A w by h RGBA PNG whose pixel (x, y) is `colour(x, y)`.
inline std::string make_png(uint32_t w, uint32_t h, const std::function<Rgba(uint32_t, uint32_t)>& colour) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      Rgba c = colour(x, y);
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr))
    throw std::runtime_error("png write");
  out.resize(size);
  return out;
}

inline std::string solid_png(Rgba c, uint32_t side = 256) {
  return make_png(side, side, [c](uint32_t, uint32_t) { return c; });
}

// A w by h RGB baseline JPEG, made by the program's own encoder: these tests need a JPEG,
// not a test of the encoder.
inline std::string make_jpeg(uint32_t w, uint32_t h, const std::function<Rgba(uint32_t, uint32_t)>& colour) {
  struct Rows {
    const std::function<Rgba(uint32_t, uint32_t)>& colour;
    std::vector<uint8_t> row;
    uint32_t y = 0;
  } rows{colour, std::vector<uint8_t>(size_t{w} * 3)};
  RowSource source{[](void* context) noexcept -> const uint8_t* {
                     auto& r = *static_cast<Rows*>(context);
                     const auto w3 = r.row.size();
                     for (size_t x = 0; x < w3 / 3; ++x) {
                       const Rgba c = r.colour(static_cast<uint32_t>(x), r.y);
                       r.row[x * 3] = c.r, r.row[x * 3 + 1] = c.g, r.row[x * 3 + 2] = c.b;
                     }
                     ++r.y;
                     return r.row.data();
                   },
                   &rows};
  auto out = encode_jpeg_rgb(w, h, 90, source);
  if (!out) throw std::runtime_error("jpeg write");
  return std::move(*out);
}

struct DecodedPng {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  Rgba at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

inline std::optional<DecodedPng> decode_png(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  DecodedPng out;
  out.width = img.width;
  out.height = img.height;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

inline std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The tests' stand-in for the services' placeholder image: an ordinary PNG, recognised by
// its own size and digest.
inline const std::string& test_placeholder_image() {
  static const std::string img = solid_png({200, 200, 200, 255}, 64);
  return img;
}

inline PlaceholderSpec test_placeholder_spec() {
  return PlaceholderSpec{test_placeholder_image().size(), md5_hex(test_placeholder_image())};
}

}  // namespace pelliton::testing
