#pragma once
// Small images for the fetch and scheme-server tests: PNG and JPEG tiles made in memory,
// PNG decoding to look at an enlargement, and the MD5 with which a test placeholder is
// described.
#include <jpeglib.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A w by h RGB baseline JPEG.
inline std::string make_jpeg(uint32_t w, uint32_t h, const std::function<Rgba(uint32_t, uint32_t)>& colour) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(size_t{w} * 3);
  while (cinfo.next_scanline < h) {
    for (uint32_t x = 0; x < w; ++x) {
      Rgba c = colour(x, cinfo.next_scanline);
      row[x * 3] = c.r, row[x * 3 + 1] = c.g, row[x * 3 + 2] = c.b;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(mem), mem_size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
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
