/*
 * Tests for an overzoom renderer and the Catmull-Rom resampler it builds on. Helpers hold images
 * as plain integer samples, write them as PNG or JPEG fixtures with libpng and libjpeg, and read
 * results back through decode_image. A double-precision reference (kernel, taps, reference_exact)
 * gives the exact enlargement, and matches_reference accepts a one-step difference only where the
 * exact value sits on a .5 tie. The overzoom tests call render_overzoom(parent, dz, x, y) and
 * check the output format and size, its samples against the reference, refusal of broken or
 * oversized parents, and that repeated and concurrent calls give identical bytes.
 */
#include "tiles/overzoom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "tiles/catmull_rom.hpp"
#include "tiles/image_codec.hpp"

namespace pelliton {
namespace {

// ---------------------------------------------------------------- images in the tests

// Samples as plain numbers (8- or 16-bit values), interleaved.
struct Raster {
  // bits is 8 or 16 here; s holds w*h*ch samples, rows top to bottom, channels interleaved within
  // each pixel.
  uint32_t w = 0, h = 0, ch = 0, bits = 8;
  std::vector<uint32_t> s;
  // Index is (y*w + x)*ch + c, computed in size_t so large widths such as 65536 or 80000 cannot
  // wrap 32-bit arithmetic.
  uint32_t& at(uint32_t x, uint32_t y, uint32_t c) { return s[(size_t{y} * w + x) * ch + c]; }
  uint32_t at(uint32_t x, uint32_t y, uint32_t c) const { return s[(size_t{y} * w + x) * ch + c]; }
};

// All samples start at zero, which several tests use as an all-black image.
Raster make_raster(uint32_t w, uint32_t h, uint32_t ch, uint32_t bits = 8) {
  return Raster{w, h, ch, bits, std::vector<uint32_t>(size_t{w} * h * ch)};
}

// Seeded so each case is reproducible; the range is 0..2^bits-1, e.g. 0..65535 for 16-bit samples.
Raster random_raster(uint32_t w, uint32_t h, uint32_t ch, uint32_t bits, uint32_t seed) {
  Raster r = make_raster(w, h, ch, bits);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> d(0, (1u << bits) - 1);
  for (auto& v : r.s) v = d(rng);
  return r;
}

// Bytes as the codec layer lays them out: 8-bit, or 16-bit in host order.
std::vector<uint8_t> to_bytes(const Raster& r) {
  // One byte per sample for 8-bit, two for 16-bit; the memcpy keeps host byte order, so the buffer
  // matches what the resizer reads directly.
  std::vector<uint8_t> b(r.s.size() * (r.bits / 8));
  for (size_t i = 0; i < r.s.size(); ++i) {
    if (r.bits == 8) {
      b[i] = static_cast<uint8_t>(r.s[i]);
    } else {
      const auto v = static_cast<uint16_t>(r.s[i]);
      std::memcpy(&b[2 * i], &v, 2);
    }
  }
  return b;
}

// Returns a default Raster (w 0) when decoding fails, so a later size check reports it. Rows are
// addressed through img.stride, not w*ch*sample_bytes, so padded rows decode correctly.
Raster decode(const std::string& bytes) {
  DecodedImage img;
  if (!decode_image(bytes, kOverzoomMaxDecodedBytes, img)) return {};
  Raster r = make_raster(img.width, img.height, img.layout.channels, img.layout.sample_bytes * 8);
  for (uint32_t y = 0; y < img.height; ++y)
    for (size_t i = 0; i < size_t{img.width} * img.layout.channels; ++i) {
      const uint8_t* p = img.data() + y * img.stride + i * img.layout.sample_bytes;
      // The first byte is the whole sample for 8-bit data; for 16-bit it is overwritten by the
      // host-order pair.
      uint16_t v = p[0];
      if (img.layout.sample_bytes == 2) std::memcpy(&v, p, 2);
      r.s[size_t{y} * img.width * img.layout.channels + i] = v;
    }
  return r;
}

// Copies the w by h window whose top-left is (x0, y0); the window must lie inside r.
Raster crop(const Raster& r, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  Raster o = make_raster(w, h, r.ch, r.bits);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < r.ch; ++c) o.at(x, y, c) = r.at(x0 + x, y0 + y, c);
  return o;
}

// ---------------------------------------------------------------- reference resampler

// Straight from the definition, in double precision, one output sample at a time.
double kernel(double t) {
  t = std::abs(t);
  if (t < 1) return (9 * t * t * t - 15 * t * t + 6) / 6;
  if (t < 2) return (-3 * t * t * t + 15 * t * t - 24 * t + 12) / 6;
  return 0;
}

// Output o is centred at c = (o + 0.5) * ratio in source units, and source i at i + 0.5. When
// shrinking, r = ratio widens the support; when enlarging, r is 1. Example: src 128, dst 256, o 0
// gives ratio 0.5, c 0.25, and i runs 0..2 with raw weights 0.867, -0.070 and 0.
std::vector<std::pair<int64_t, double>> taps(uint32_t src, uint32_t dst, uint32_t o) {
  const double ratio = double(src) / dst, r = std::max(1.0, ratio), c = (o + 0.5) * ratio;
  std::vector<std::pair<int64_t, double>> t;
  double sum = 0;
  for (int64_t i = std::max<int64_t>(0, int64_t(std::floor(c - 2 * r)));
       i < std::min<int64_t>(src, int64_t(std::ceil(c + 2 * r))); ++i) {
    // The distance is divided by r, so a reduction by 3 spreads the kernel over 6 source samples
    // on each side.
    t.emplace_back(i, kernel((i + 0.5 - c) / r));
    sum += t.back().second;
  }
  // Taps falling outside 0..src-1 were skipped, so the rest are rescaled to sum to 1. In the
  // example above, 0.867 and -0.070 become about 1.088 and -0.088.
  for (auto& p : t) p.second /= sum;
  return t;
}

// Unrounded values of the enlargement, sample by sample.
struct Exact {
  // Same geometry as Raster, but the values are doubles and may overshoot below 0 or above the
  // sample maximum.
  uint32_t w = 0, h = 0, ch = 0, bits = 8;
  std::vector<double> v;
};

// Separable: a vertical pass from in.h to H rows into mid (in.w wide), then a horizontal pass from
// in.w to W columns. An empty source leaves every output at zero.
Exact reference_exact(const Raster& in, uint32_t W, uint32_t H) {
  Exact out{W, H, in.ch, in.bits, std::vector<double>(size_t{W} * H * in.ch)};
  if (in.w == 0 || in.h == 0) return out;
  std::vector<double> mid(size_t{in.w} * H * in.ch);
  for (uint32_t oy = 0; oy < H; ++oy) {
    // Taps depend only on the output row, so they are computed once per row and reused for every
    // column and channel.
    const auto t = taps(in.h, H, oy);
    for (uint32_t x = 0; x < in.w; ++x)
      for (uint32_t c = 0; c < in.ch; ++c) {
        double a = 0;
        for (auto [i, w] : t) a += w * in.at(x, uint32_t(i), c);
        mid[(size_t{oy} * in.w + x) * in.ch + c] = a;
      }
  }
  for (uint32_t ox = 0; ox < W; ++ox) {
    const auto t = taps(in.w, W, ox);
    for (uint32_t oy = 0; oy < H; ++oy)
      for (uint32_t c = 0; c < in.ch; ++c) {
        double a = 0;
        for (auto [i, w] : t) a += w * mid[(size_t{oy} * in.w + uint32_t(i)) * in.ch + c];
        out.v[(size_t{oy} * W + ox) * in.ch + c] = a;
      }
  }
  return out;
}

// Rounded half away from zero, clamped to the sample range.
Raster rounded(const Exact& e) {
  Raster r = make_raster(e.w, e.h, e.ch, e.bits);
  const double top = (1u << e.bits) - 1;
  for (size_t i = 0; i < e.v.size(); ++i) r.s[i] = uint32_t(std::clamp(std::round(e.v[i]), 0.0, top));
  return r;
}

Raster reference_resize(const Raster& in, uint32_t W, uint32_t H) { return rounded(reference_exact(in, W, H)); }

// The resampler works in 32-bit float as defined, the reference in double: a sample may
// differ by one step, and only where the exact value lies within float error of a .5
// boundary. A wrong tap, weight or rounding rule shows up far from such ties.
::testing::AssertionResult matches_reference(const Raster& got, const Exact& want) {
  if (got.w != want.w || got.h != want.h || got.ch != want.ch)
    return ::testing::AssertionFailure() << "size " << got.w << "x" << got.h << "x" << got.ch;
  // tol is the sample maximum times 2^-18: about 0.001 for 8-bit and 0.25 for 16-bit. Example: got
  // 101, rounded 100, exact 100.4996, boundary 100.5; the distance 0.0004 is below 0.001, so it
  // counts as a tie.
  const double tol = ((1u << want.bits) - 1) * std::ldexp(1.0, -18);
  const Raster r = rounded(want);
  size_t ties = 0;
  for (size_t i = 0; i < got.s.size(); ++i) {
    if (got.s[i] == r.s[i]) continue;
    const double boundary = std::min(got.s[i], r.s[i]) + 0.5;
    if ((got.s[i] > r.s[i] ? got.s[i] - r.s[i] : r.s[i] - got.s[i]) != 1 || std::abs(want.v[i] - boundary) > tol)
      return ::testing::AssertionFailure() << "sample " << i << " (x " << (i / got.ch) % got.w << ", y "
                                           << i / got.ch / got.w << "): " << got.s[i] << ", exact " << want.v[i];
    ++ties;
  }
  return ::testing::AssertionSuccess() << ties << " ties";
}

// Packs the raster tightly (stride w*ch*bytes), hands it to CatmullRomResizer and pulls H rows in
// order, each row_bytes long. It then unpacks them back into samples, so the result compares
// directly with the reference.
Raster fast_resize(const Raster& in, uint32_t W, uint32_t H) {
  const std::vector<uint8_t> bytes = to_bytes(in);
  const PixelLayout layout{in.ch, in.bits / 8};
  CatmullRomResizer rz(PixelView{bytes.data(), size_t{in.w} * in.ch * (in.bits / 8), in.w, in.h}, layout, W, H);
  std::vector<uint8_t> out(rz.row_bytes() * H);
  for (uint32_t y = 0; y < H; ++y) rz.next_row(out.data() + y * rz.row_bytes());
  Raster r = make_raster(W, H, in.ch, in.bits);
  for (size_t i = 0; i < r.s.size(); ++i) {
    if (in.bits == 8) {
      r.s[i] = out[i];
    } else {
      uint16_t v;
      std::memcpy(&v, &out[2 * i], 2);
      r.s[i] = v;
    }
  }
  return r;
}

struct Diff {
  uint32_t max = 0;
  size_t count = 0;
  double mean = 0;
};

// Gives the largest absolute difference, how many samples differ, and the mean difference. Rasters
// of different sample counts return an impossible Diff, so any bound the caller checks fails.
Diff compare(const Raster& a, const Raster& b) {
  Diff d;
  EXPECT_EQ(a.w, b.w);
  EXPECT_EQ(a.h, b.h);
  EXPECT_EQ(a.ch, b.ch);
  if (a.s.size() != b.s.size()) return Diff{~0u, a.s.size(), 1e9};
  double sum = 0;
  for (size_t i = 0; i < a.s.size(); ++i) {
    const uint32_t e = a.s[i] > b.s[i] ? a.s[i] - b.s[i] : b.s[i] - a.s[i];
    d.max = std::max(d.max, e);
    d.count += e != 0;
    sum += e;
  }
  d.mean = a.s.empty() ? 0 : sum / double(a.s.size());
  return d;
}

// ---------------------------------------------------------------- fixture encoders

struct PngSpec {
  // color_type and bit_depth go straight into png_set_IHDR, so a case must choose a combination
  // PNG allows.
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlace = false;
  std::vector<png_color> palette;
  std::vector<uint8_t> trns_alpha;  // palette transparency
  bool trns_color = false;          // grey/RGB transparency of `trns`
  // The colour key, read only when trns_color is set: gray for grey images, red/green/blue for
  // RGB.
  png_color_16 trns{};
};

// Rows of raw samples as the PNG stores them (palette indices, packed low depths, 16-bit
// big-endian), built from a raster whose samples are the values of each channel.
std::string write_png(const Raster& r, const PngSpec& spec) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    ADD_FAILURE() << "fixture PNG";
    return {};
  }
  png_set_write_fn(
      p, &out,
      [](png_structp pp, png_bytep d, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(pp))->append(reinterpret_cast<char*>(d), n);
      },
      [](png_structp) {});
  // Raises libpng's width and height limits so very wide or tall fixtures, such as the
  // kJpegMaxSide + 1 cases, can still be written.
  png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(p, info, r.w, r.h, spec.bit_depth, spec.color_type,
               spec.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) png_set_PLTE(p, info, spec.palette.data(), int(spec.palette.size()));
  if (!spec.trns_alpha.empty()) png_set_tRNS(p, info, spec.trns_alpha.data(), int(spec.trns_alpha.size()), nullptr);
  if (spec.trns_color) png_set_tRNS(p, info, nullptr, 0, const_cast<png_color_16*>(&spec.trns));
  png_write_info(p, info);
  // With Adam7 this returns the pass count and libpng picks each pass's pixels out of full rows.
  // Every row is therefore built once up front and written again on each pass.
  const int passes = png_set_interlace_handling(p);
  std::vector<std::vector<uint8_t>> rows(r.h);
  for (uint32_t y = 0; y < r.h; ++y) {
    std::vector<uint8_t>& row = rows[y];
    // Sub-byte depths pack samples from the high bits down. With depth 2, sample 5 is at bit 10:
    // byte 1, shifted left by 8 - 2 - 2 = 4.
    const size_t bits = size_t{r.w} * r.ch * spec.bit_depth;
    row.assign((bits + 7) / 8, 0);
    for (uint32_t i = 0; i < r.w * r.ch; ++i) {
      const uint32_t v = r.s[size_t{y} * r.w * r.ch + i];
      // PNG stores 16-bit samples big-endian, whatever the host order.
      if (spec.bit_depth == 16) {
        row[2 * i] = uint8_t(v >> 8);
        row[2 * i + 1] = uint8_t(v);
      } else if (spec.bit_depth == 8) {
        row[i] = uint8_t(v);
      } else {
        const size_t bit = size_t{i} * spec.bit_depth;
        row[bit / 8] |= uint8_t(v << (8 - spec.bit_depth - bit % 8));
      }
    }
  }
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < r.h; ++y) png_write_row(p, rows[y].data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// The channel count picks the type: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA. Entry 0 is never used, so
// ch must be 1..4.
std::string png_of(const Raster& r) {
  static constexpr int types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  PngSpec spec;
  spec.color_type = types[r.ch];
  spec.bit_depth = int(r.bits);
  return write_png(r, spec);
}

// Encodes into a buffer that libjpeg allocates through jpeg_mem_dest; it is copied into the
// string, then freed. Only 8-bit rasters with 1 or 3 channels fit the grey/RGB colour spaces
// chosen here.
std::string write_jpeg(const Raster& r, int quality = 95, bool subsample = false, bool progressive = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = r.w;
  c.image_height = r.h;
  c.input_components = int(r.ch);
  c.in_color_space = r.ch == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  // TRUE forces baseline-compatible quantisation values.
  jpeg_set_quality(&c, quality, TRUE);
  // Without subsampling every component gets 1x1 factors, so chroma keeps full resolution;
  // otherwise libjpeg's default factors stay.
  if (!subsample)
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t{r.w} * r.ch);
  while (c.next_scanline < r.h) {
    // next_scanline advances with each jpeg_write_scanlines call, so this loop feeds one row at a
    // time until all r.h rows are in.
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(r.s[size_t{c.next_scanline} * row.size() + i]);
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&c, &rp, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string s(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return s;
}

// A smooth, direction-revealing gradient: every quarter of the tile looks different.
Raster gradient(uint32_t w, uint32_t h, uint32_t ch) {
  Raster r = make_raster(w, h, ch);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v[4] = {x * 255 / (w - 1), y * 255 / (h - 1), 64 + (x + y) * 127 / (w + h), 255 - y * 200 / h};
      for (uint32_t c = 0; c < ch; ++c) r.at(x, y, c) = v[ch == 1 ? 0 : ch == 2 ? c * 3 : c];
    }
  return r;
}

// ---------------------------------------------------------------- output inspection

struct PngHeader {
  uint32_t w = 0, h = 0;
  int depth = 0, color_type = -1;
};

bool is_png(const std::string& s) { return sniff_image_format(s) == ImageFormat::png; }
bool is_jpeg(const std::string& s) { return sniff_image_format(s) == ImageFormat::jpeg; }

// Reads IHDR, which must come first: signature 8 bytes, length 4, type at 12, width at 16, height
// at 20, depth at 24, colour type at 25. 33 bytes cover the signature and the whole IHDR chunk
// with its CRC. Otherwise it returns colour type -1.
PngHeader png_header(const std::string& s) {
  PngHeader h;
  if (s.size() < 33 || !is_png(s) || s.compare(12, 4, "IHDR") != 0) return h;
  auto be32 = [&](size_t o) {
    return uint32_t(uint8_t(s[o])) << 24 | uint32_t(uint8_t(s[o + 1])) << 16 | uint32_t(uint8_t(s[o + 2])) << 8 |
           uint8_t(s[o + 3]);
  };
  h.w = be32(16);
  h.h = be32(20);
  h.depth = uint8_t(s[24]);
  h.color_type = uint8_t(s[25]);
  return h;
}

struct JpegSegment {
  uint8_t marker;
  std::string body;
};

// The marker segments before the entropy-coded data (up to and including SOS).
std::vector<JpegSegment> jpeg_segments(const std::string& s) {
  std::vector<JpegSegment> out;
  size_t i = 2;
  while (i + 4 <= s.size() && uint8_t(s[i]) == 0xFF) {
    const uint8_t m = uint8_t(s[i + 1]);
    const size_t len = size_t(uint8_t(s[i + 2])) << 8 | uint8_t(s[i + 3]);
    out.push_back({m, s.substr(i + 4, len - 2)});
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

// ================================================================ the resampler

TEST(CatmullRom, KernelValues) {
  EXPECT_DOUBLE_EQ(catmull_rom_kernel(0), 1.0);
  EXPECT_DOUBLE_EQ(catmull_rom_kernel(0.5), 0.5625);
  EXPECT_DOUBLE_EQ(catmull_rom_kernel(-0.5), 0.5625);
  EXPECT_DOUBLE_EQ(catmull_rom_kernel(1), 0.0);
  EXPECT_DOUBLE_EQ(catmull_rom_kernel(1.5), -0.0625);
  EXPECT_DOUBLE_EQ(catmull_rom_kernel(2), 0.0);
  EXPECT_DOUBLE_EQ(catmull_rom_kernel(7), 0.0);
}

struct ResizeCase {
  // Source width, height, channels and bits, then the target W by H.
  uint32_t w, h, ch, bits, W, H;
};

class ResizeMatchesReference : public ::testing::TestWithParam<ResizeCase> {};

// The fast resampler against the formula in double precision: the float intermediate
// may move a value that lies within a hair of .5 by one step, nothing more.
TEST_P(ResizeMatchesReference, DiffersOnlyAtTies) {
  const ResizeCase c = GetParam();
  // The seed is derived from the shape, so each case gets different but reproducible samples.
  const Raster in = random_raster(c.w, c.h, c.ch, c.bits, c.w * 131 + c.h * 7 + c.ch + c.bits);
  EXPECT_TRUE(matches_reference(fast_resize(in, c.W, c.H), reference_exact(in, c.W, c.H)));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ResizeMatchesReference,
    ::testing::Values(ResizeCase{128, 128, 3, 8, 256, 256},   // the common tile case, every layout below
                      ResizeCase{128, 128, 4, 8, 256, 256}, ResizeCase{64, 64, 1, 8, 512, 512},
                      ResizeCase{32, 32, 2, 16, 256, 256}, ResizeCase{32, 32, 4, 16, 256, 256},
                      ResizeCase{16, 16, 3, 16, 256, 256}, ResizeCase{1, 1, 3, 8, 256, 256},
                      ResizeCase{2, 1, 4, 8, 256, 256},      // dz 8 and a crop less tall than wide
                      ResizeCase{128, 128, 3, 8, 256, 512},  // vertical stretch
                      ResizeCase{37, 23, 3, 8, 300, 300},    // no integer factor
                      ResizeCase{100, 100, 1, 8, 300, 100},  // factor 3, identity vertically
                      ResizeCase{1500, 3, 3, 8, 3000, 6},    // several segments, polyphase
                      ResizeCase{1100, 2, 2, 8, 3300, 5},    // several segments, one by one
                      ResizeCase{300, 300, 3, 8, 100, 100},  // reduction (not used by enlargement)
                      ResizeCase{40000, 2, 1, 8, 80000, 3},  // taps computed per output, not tabulated
                      ResizeCase{30000, 1, 2, 16, 90000, 2}),
    [](const auto& param_info) {
      // Names cases by shape, e.g. 128x128c3b8to256x256.
      const ResizeCase& c = param_info.param;
      return std::to_string(c.w) + "x" + std::to_string(c.h) + "c" + std::to_string(c.ch) + "b" +
             std::to_string(c.bits) + "to" + std::to_string(c.W) + "x" + std::to_string(c.H);
    });

// With equal lengths, c = o + 0.5 puts the taps at distances -2..2, where the kernel is 0, 0, 1,
// 0, 0, so each output copies its source sample.
TEST(CatmullRom, SameLengthIsIdentity) {
  const Raster in = random_raster(50, 40, 3, 8, 5);
  const Raster v = fast_resize(in, 50, 40);
  EXPECT_EQ(v.s, in.s);
}

// Four zeros then four maximum values; the kernel's negative lobes push exact values below 0 next
// to the step and above the maximum after it, so both clamps are reached.
TEST(CatmullRom, OvershootIsClampedAtBothEnds) {
  // A hard black/white edge rings both ways with this filter.
  for (uint32_t bits : {8u, 16u}) {
    Raster in = make_raster(8, 1, 1, bits);
    for (uint32_t x = 4; x < 8; ++x) in.at(x, 0, 0) = (1u << bits) - 1;
    const Raster out = fast_resize(in, 64, 1);
    EXPECT_EQ(*std::min_element(out.s.begin(), out.s.end()), 0u);
    EXPECT_EQ(*std::max_element(out.s.begin(), out.s.end()), (1u << bits) - 1);
    EXPECT_TRUE(matches_reference(out, reference_exact(in, 64, 1)));
  }
}

// A source of height 0 with 4 channels of 2 bytes, enlarged to 7 by 3. The row is prefilled with
// 0xAB so the check sees that every next_row call overwrites all row_bytes.
TEST(CatmullRom, EmptySourceGivesZeros) {
  const uint8_t none = 0;
  CatmullRomResizer rz(PixelView{&none, 0, 5, 0}, PixelLayout{4, 2}, 7, 3);
  std::vector<uint8_t> row(rz.row_bytes(), 0xAB);
  for (int i = 0; i < 3; ++i) {
    rz.next_row(row.data());
    EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0; }));
  }
}

// ================================================================ render_overzoom

TEST(Overzoom, TopRightQuarterOfJpegEnlarged) {
  const Raster g = gradient(256, 256, 3);
  const std::string parent = write_jpeg(g);
  const auto out = render_overzoom(parent, 1, 1, 0);
  ASSERT_TRUE(out);
  ASSERT_TRUE(is_jpeg(*out));
  const Raster got = decode(*out);
  ASSERT_EQ(got.w, 256u);
  ASSERT_EQ(got.h, 256u);
  ASSERT_EQ(got.ch, 3u);
  const Raster want = reference_resize(crop(decode(parent), 128, 0, 128, 128), 256, 256);
  const Diff d = compare(got, want);
  EXPECT_LE(d.max, 6u);  // JPEG at quality 85 on a smooth gradient
  EXPECT_LT(d.mean, 1.0);
  // And it is that quarter: red runs from 128 to 255 left to right, green 0 to 127 down.
  EXPECT_NEAR(got.at(0, 0, 0), 128, 4);
  EXPECT_NEAR(got.at(255, 0, 0), 255, 4);
  EXPECT_NEAR(got.at(0, 255, 1), 127, 4);
}

// dz 8 splits 256 into 256 cells of one pixel, so tile (255, 255) enlarges a single sample. Every
// tap reads it and the weights sum to 1, so the result is flat apart from JPEG loss.
TEST(Overzoom, DeepestLevelIsOneColourOfTheCornerPixel) {
  const Raster g = gradient(256, 256, 3);
  const std::string parent = write_jpeg(g);
  const Raster dec = decode(parent);
  const auto out = render_overzoom(parent, 8, 255, 255);
  ASSERT_TRUE(out);
  ASSERT_TRUE(is_jpeg(*out));
  const Raster got = decode(*out);
  ASSERT_EQ(got.w, 256u);
  ASSERT_EQ(got.h, 256u);
  for (uint32_t c = 0; c < 3; ++c) {
    const uint32_t want = dec.at(255, 255, c);
    for (uint32_t y = 0; y < 256; ++y)
      for (uint32_t x = 0; x < 256; ++x) ASSERT_NEAR(got.at(x, y, c), want, 2) << x << "," << y << " c" << c;
  }
}

// dz 2 on a 512 parent gives 128-pixel cells; the 2 by 2 tile is enlarged back to 512.
TEST(Overzoom, OutputKeepsTheParentsSize) {
  const auto out = render_overzoom(write_jpeg(gradient(512, 512, 3)), 2, 3, 1);
  ASSERT_TRUE(out);
  const Raster got = decode(*out);
  EXPECT_EQ(got.w, 512u);
  EXPECT_EQ(got.h, 512u);
}

// The parent is subsampled at quality 90, yet the output must be baseline, 1x1 sampled, with
// quality-85 tables: none of these settings comes from the parent.
TEST(Overzoom, JpegOutputHeader) {
  const auto out = render_overzoom(write_jpeg(gradient(64, 64, 3), 90, true), 1, 0, 0);
  ASSERT_TRUE(out);
  const auto segs = jpeg_segments(*out);
  ASSERT_FALSE(segs.empty());
  // APP0: "JFIF\0", version 1.02, no units, density 1 by 1, no thumbnail.
  EXPECT_EQ(segs[0].marker, 0xE0);
  EXPECT_EQ(segs[0].body, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));
  // Annex K tables scaled for quality 85: (30 t + 50) / 100, at least 1; stored in zigzag order.
  static constexpr int luma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                   14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                   18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                   49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static constexpr int chroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  static constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::string dqt;
  std::vector<uint8_t> sof;
  int dht = 0;
  bool sof0 = false;
  for (const auto& s : segs) {
    if (s.marker == 0xDB) dqt += s.body;
    if (s.marker == 0xC4) ++dht;
    // C4, C8 and CC fall in this range but are not frame headers, so any other marker here is a
    // non-baseline frame.
    if (s.marker >= 0xC1 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC)
      ADD_FAILURE() << "non-baseline SOF " << int(s.marker);
    if (s.marker == 0xC0) {
      sof0 = true;
      sof.assign(s.body.begin(), s.body.end());
    }
  }
  ASSERT_TRUE(sof0);
  std::string want;
  for (int t = 0; t < 2; ++t) {
    want += char(t);  // 8-bit precision, table t
    // Quality 85 scales the tables to 30%: luma 16 becomes (480 + 50) / 100 = 5. The i-th stored
    // value is the natural-order entry zigzag[i], and the leading byte t means 8-bit precision,
    // table t.
    for (int i = 0; i < 64; ++i) want += char(std::max(1, ((t ? chroma : luma)[zigzag[i]] * 30 + 50) / 100));
  }
  EXPECT_EQ(dqt, want);
  // SOF0: precision 8, 64x64, 3 components 1/2/3, each 1x1, tables 0/1/1.
  EXPECT_EQ(sof, (std::vector<uint8_t>{8, 0, 64, 0, 64, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
  // The four Annex K Huffman tables, recognised by their code counts.
  static constexpr uint8_t dc_luma_bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  static constexpr uint8_t ac_luma_bits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  std::string all_dht;
  for (const auto& s : segs)
    if (s.marker == 0xC4) all_dht += s.body;
  // A DHT body starts with a class/id byte, 0x00 for DC table 0 and 0x10 for AC table 0, followed
  // by 16 code counts. The search covers all DHT bodies joined, so one or several segments both
  // pass.
  EXPECT_NE(all_dht.find(std::string("\x00", 1) + std::string(reinterpret_cast<const char*>(dc_luma_bits), 16)),
            std::string::npos);
  EXPECT_NE(all_dht.find(std::string("\x10", 1) + std::string(reinterpret_cast<const char*>(ac_luma_bits), 16)),
            std::string::npos);
  EXPECT_GE(dht, 1);
}

// png_out says whether a PNG result is expected; color_type and depth describe that PNG and are 0
// when JPEG is expected.
struct LayoutCase {
  const char* name;
  Raster parent;
  PngSpec spec;
  bool png_out;
  int color_type;  // of the PNG result
  int depth;
};

// Makes gtest print the case name instead of the raster and spec bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Sixteen different colours, so each 4-bit index decodes to its own RGB value.
std::vector<png_color> grey_palette() {
  std::vector<png_color> p(16);
  for (int i = 0; i < 16; ++i) p[i] = png_color{uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 7)};
  return p;
}

// Smooth content in the full sample range, for results that go through JPEG.
Raster smooth_raster(uint32_t w, uint32_t h, uint32_t ch, uint32_t bits) {
  Raster r = make_raster(w, h, ch, bits);
  const double top = (1u << bits) - 1;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < ch; ++c)
        r.at(x, y, c) = uint32_t(std::lround(top * (0.5 + 0.45 * std::sin((x + 2.0 * c) / 9.0 + y / (7.0 + c)))));
  return r;
}

// Bands of 4x4 blocks along the diagonal, index (x/4 + y/4) mod n.
Raster indices(uint32_t w, uint32_t h, uint32_t n) {
  Raster r = make_raster(w, h, 1);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) r.at(x, y, 0) = (x / 4 + y / 4) % n;
  return r;
}

std::vector<LayoutCase> layout_cases() {
  std::vector<LayoutCase> v;
  auto spec = [](int type, int depth) {
    PngSpec s;
    s.color_type = type;
    s.bit_depth = depth;
    return s;
  };
  // Layouts with alpha must stay PNG (colour type 6 for RGBA, 4 for grey+alpha) at their own
  // depth; layouts without alpha are expected as JPEG.
  v.push_back({"rgba8", random_raster(64, 64, 4, 8, 1), spec(PNG_COLOR_TYPE_RGB_ALPHA, 8), true, 6, 8});
  v.push_back({"rgba16", random_raster(64, 64, 4, 16, 2), spec(PNG_COLOR_TYPE_RGB_ALPHA, 16), true, 6, 16});
  v.push_back({"grey_alpha16", random_raster(64, 64, 2, 16, 3), spec(PNG_COLOR_TYPE_GRAY_ALPHA, 16), true, 4, 16});
  v.push_back({"grey_alpha8", random_raster(64, 64, 2, 8, 4), spec(PNG_COLOR_TYPE_GRAY_ALPHA, 8), true, 4, 8});
  v.push_back({"rgb16", smooth_raster(64, 64, 3, 16), spec(PNG_COLOR_TYPE_RGB, 16), false, 0, 0});
  v.push_back({"rgb8", smooth_raster(64, 64, 3, 8), spec(PNG_COLOR_TYPE_RGB, 8), false, 0, 0});
  v.push_back({"grey8", smooth_raster(64, 64, 1, 8), spec(PNG_COLOR_TYPE_GRAY, 8), false, 0, 0});
  v.push_back({"grey16", smooth_raster(64, 64, 1, 16), spec(PNG_COLOR_TYPE_GRAY, 16), false, 0, 0});
  v.push_back({"grey2", smooth_raster(64, 64, 1, 2), spec(PNG_COLOR_TYPE_GRAY, 2), false, 0, 0});
  {
    PngSpec s = spec(PNG_COLOR_TYPE_PALETTE, 4);
    s.palette = grey_palette();
    v.push_back({"palette", indices(64, 64, 16), s, false, 0, 0});
    // The palette case was copied into v above, so adding transparency here changes only
    // palette_trns, which now decodes to RGBA.
    s.trns_alpha = {0, 128, 255};
    v.push_back({"palette_trns", indices(64, 64, 16), s, true, 6, 8});
  }
  {
    PngSpec s = spec(PNG_COLOR_TYPE_GRAY, 8);
    s.trns_color = true;
    // Key samples are planted on row 40 (and row 50 in the RGB case), inside the bottom-left
    // quarter the test crops, so transparent pixels are certain to take part.
    s.trns.gray = 17;
    Raster g = random_raster(64, 64, 1, 8, 10);
    for (uint32_t x = 0; x < 64; x += 3) g.at(x, 40, 0) = 17;
    v.push_back({"grey_trns", g, s, true, 4, 8});
    PngSpec t = spec(PNG_COLOR_TYPE_RGB, 16);
    t.trns_color = true;
    t.trns.red = t.trns.green = t.trns.blue = 1000;
    Raster rgb = random_raster(64, 64, 3, 16, 11);
    for (uint32_t x = 0; x < 64; x += 2)
      for (uint32_t c = 0; c < 3; ++c) rgb.at(x, 50, c) = 1000;
    v.push_back({"rgb16_trns", rgb, t, true, 6, 16});
  }
  {
    PngSpec s = spec(PNG_COLOR_TYPE_RGB_ALPHA, 8);
    s.interlace = true;
    v.push_back({"rgba8_interlaced", random_raster(64, 64, 4, 8, 12), s, true, 6, 8});
  }
  return v;
}

// What decoding yields for a PNG fixture: palette to RGB (RGBA with a transparency chunk),
// grey below 8 bits scaled to 8, a grey or RGB transparency colour to an alpha channel.
Raster expanded(const Raster& r, const PngSpec& spec) {
  if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
    const uint32_t ch = spec.trns_alpha.empty() ? 3 : 4;
    Raster o = make_raster(r.w, r.h, ch);
    for (uint32_t y = 0; y < r.h; ++y)
      for (uint32_t x = 0; x < r.w; ++x) {
        const uint32_t i = r.at(x, y, 0);
        const png_color p = spec.palette[i];
        o.at(x, y, 0) = p.red;
        o.at(x, y, 1) = p.green;
        o.at(x, y, 2) = p.blue;
        if (ch == 4) o.at(x, y, 3) = i < spec.trns_alpha.size() ? spec.trns_alpha[i] : 255;
      }
    return o;
  }
  Raster o = r;
  if (spec.bit_depth < 8) {
    o.bits = 8;
    for (auto& v : o.s) v = v * 255 / ((1u << spec.bit_depth) - 1);
  }
  if (!spec.trns_color) return o;
  const uint32_t top = (1u << o.bits) - 1;
  Raster a = make_raster(r.w, r.h, r.ch + 1, o.bits);
  for (uint32_t y = 0; y < r.h; ++y)
    for (uint32_t x = 0; x < r.w; ++x) {
      bool key = true;
      for (uint32_t c = 0; c < r.ch; ++c) {
        a.at(x, y, c) = o.at(x, y, c);
        const uint32_t t = r.ch == 1 ? spec.trns.gray : c == 0 ? spec.trns.red : c == 1 ? spec.trns.green : spec.trns.blue;
        key = key && r.at(x, y, c) == t;
      }
      // Alpha is 0 only where every channel equals the key, and full otherwise.
      a.at(x, y, r.ch) = key ? 0 : top;
    }
  return a;
}

class OverzoomLayouts : public ::testing::TestWithParam<LayoutCase> {};

// The output format follows the decoded layout; lossless (PNG) results equal the
// enlargement of the decoded parent's square sample for sample.
TEST_P(OverzoomLayouts, FormatAndSamples) {
  const LayoutCase& c = GetParam();
  const std::string parent = write_png(c.parent, c.spec);
  // Leave other samples in the decode buffer that the thread reuses.
  ASSERT_EQ(decode(png_of(random_raster(64, 64, 4, 16, 99))).w, 64u);
  const auto out = render_overzoom(parent, 1, 0, 1);
  ASSERT_TRUE(out);
  const Raster dec = decode(parent);
  ASSERT_EQ(dec.w, 64u);
  // Decoded as the rules say, interlaced or not.
  const Raster want_dec = expanded(c.parent, c.spec);
  EXPECT_EQ(dec.ch, want_dec.ch);
  EXPECT_EQ(dec.bits, want_dec.bits);
  EXPECT_EQ(dec.s, want_dec.s);
  const Exact exact = reference_exact(crop(dec, 0, 32, 32, 32), 64, 64);
  const Raster want = rounded(exact);
  const Raster got = decode(*out);
  ASSERT_EQ(got.w, 64u);
  ASSERT_EQ(got.h, 64u);
  if (c.png_out) {
    ASSERT_TRUE(is_png(*out));
    const PngHeader h = png_header(*out);
    EXPECT_EQ(h.color_type, c.color_type);
    EXPECT_EQ(h.depth, c.depth);
    EXPECT_TRUE(matches_reference(got, exact));
  } else {
    ASSERT_TRUE(is_jpeg(*out));
    EXPECT_EQ(got.ch, 3u);
    // Grey copied into all three channels, 16-bit reduced to 8: compare against the
    // reference reduced the same way, within JPEG loss.
    double sum = 0;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 64; ++x)
        for (uint32_t k = 0; k < 3; ++k) {
          uint32_t v = want.at(x, y, want.ch == 1 ? 0 : k);
          // Reduces 16 bits to 8 with rounding: 65535 becomes 255 and 257 becomes 1, the same way
          // the comparison expects the output reduced.
          if (want.bits == 16) v = (v + 128) / 257;
          sum += std::abs(double(got.at(x, y, k)) - v);
        }
    // Mean absolute difference per sample across all three channels.
    EXPECT_LT(sum / (64 * 64 * 3), 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Parents, OverzoomLayouts, ::testing::ValuesIn(layout_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Overzoom, GreyJpegGivesRgbJpeg) {
  const auto out = render_overzoom(write_jpeg(gradient(64, 64, 1)), 1, 1, 1);
  ASSERT_TRUE(out);
  ASSERT_TRUE(is_jpeg(*out));
  const Raster got = decode(*out);
  EXPECT_EQ(got.ch, 3u);
  // Grey spread into RGB must give equal red and blue, within JPEG loss.
  EXPECT_NEAR(got.at(10, 10, 0), got.at(10, 10, 2), 2);
}

TEST(Overzoom, ProgressiveJpegParent) {
  const std::string parent = write_jpeg(gradient(128, 128, 3), 90, true, true);
  const auto out = render_overzoom(parent, 1, 0, 0);
  ASSERT_TRUE(out);
  const Diff d = compare(decode(*out), reference_resize(crop(decode(parent), 0, 0, 64, 64), 128, 128));
  EXPECT_LT(d.mean, 1.5);
}

// The cell side comes from the width: 512 >> 1 = 256, so row 1 of cells starts at y 256, beyond
// the 256-row parent. The tests expect a full-size image of zeros in the parent's format.
TEST(Overzoom, ParentLessTallThanWideGivesZeros) {
  {
    const auto out = render_overzoom(write_jpeg(gradient(512, 256, 3)), 1, 1, 1);
    ASSERT_TRUE(out);
    ASSERT_TRUE(is_jpeg(*out));
    const Raster got = decode(*out);
    EXPECT_EQ(got.w, 512u);
    EXPECT_EQ(got.h, 256u);
    EXPECT_TRUE(std::all_of(got.s.begin(), got.s.end(), [](uint32_t v) { return v == 0; }));
  }
  {
    const auto out = render_overzoom(png_of(random_raster(512, 256, 4, 8, 3)), 1, 0, 1);
    ASSERT_TRUE(out);
    ASSERT_TRUE(is_png(*out));
    const Raster got = decode(*out);
    EXPECT_EQ(got.w, 512u);
    EXPECT_EQ(got.h, 256u);
    EXPECT_TRUE(std::all_of(got.s.begin(), got.s.end(), [](uint32_t v) { return v == 0; }));
  }
}

// The tile covers rows 128..255, and the output keeps the 256 by 512 parent size, so the square is
// stretched twice across and four times down. Flipping red in the lower half must not change a
// single output byte.
TEST(Overzoom, TallParentUsesTheSideOfTheWidth) {
  // s = 128 from the width; rows 256 and below never take part.
  Raster parent = random_raster(256, 512, 4, 8, 21);
  const Raster upper = crop(parent, 0, 0, 256, 256);
  const auto out = render_overzoom(png_of(parent), 1, 0, 1);
  for (uint32_t y = 256; y < 512; ++y)
    for (uint32_t x = 0; x < 256; ++x) parent.at(x, y, 0) = 255 - parent.at(x, y, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(render_overzoom(png_of(parent), 1, 0, 1), out);
  const Raster got = decode(*out);
  ASSERT_EQ(got.w, 256u);
  ASSERT_EQ(got.h, 512u);
  EXPECT_TRUE(matches_reference(got, reference_exact(crop(upper, 0, 128, 128, 128), 256, 512)));
}

// Cell sides 1 >> 1 and 200 >> 8 are 0, so nothing renders; 256 >> 8 is 1, which still gives a
// tile.
TEST(Overzoom, ParentNarrowerThanTheGridGivesNothing) {
  EXPECT_FALSE(render_overzoom(png_of(random_raster(1, 64, 4, 8, 1)), 1, 0, 0));
  EXPECT_FALSE(render_overzoom(write_jpeg(gradient(200, 8, 3)), 8, 0, 0));
  EXPECT_TRUE(render_overzoom(write_jpeg(gradient(256, 8, 3)), 8, 0, 0));
}

// JPEG stores each side in 16 bits: a parent that wide gives nothing without alpha and
// still a PNG with it.
TEST(Overzoom, SideBeyondJpegLimits) {
  Raster grey = make_raster(65536, 1, 1);
  Raster ga = make_raster(65536, 1, 2);
  for (uint32_t x = 0; x < 65536; ++x) {
    grey.at(x, 0, 0) = ga.at(x, 0, 0) = x & 255;
    ga.at(x, 0, 1) = 255;
  }
  EXPECT_FALSE(render_overzoom(png_of(grey), 1, 1, 0));
  const auto out = render_overzoom(png_of(ga), 1, 1, 0);
  ASSERT_TRUE(out);
  const PngHeader h = png_header(*out);
  EXPECT_EQ(h.w, 65536u);
  EXPECT_EQ(h.h, 1u);
  EXPECT_EQ(h.color_type, 4);
  EXPECT_TRUE(matches_reference(decode(*out), reference_exact(crop(ga, 32768, 0, 32768, 1), 65536, 1)));
}

// Whether a result could be encoded at all is decided from the header: these parents are
// whole, valid images, refused before any sample is decoded.
TEST(Overzoom, HeaderDecidesWhatCannotBeEncoded) {
  const Raster grey_wide = make_raster(kJpegMaxSide + 1, 1, 1);
  const Raster grey_at_limit = make_raster(kJpegMaxSide, 2, 1);
  const Raster grey_alpha_wide = make_raster(kJpegMaxSide + 1, 1, 2);
  const Raster rgb_tall = make_raster(4, kJpegMaxSide + 1, 3);
  const std::string narrow = png_of(make_raster(3, 3, 3));
  PngSpec trns_spec;
  trns_spec.color_type = PNG_COLOR_TYPE_GRAY;
  // The key is the default zero grey; any transparency chunk is enough to add alpha.
  trns_spec.trns_color = true;  // a transparency chunk gives the grey image an alpha channel
  const std::string grey_trns_wide = write_png(grey_wide, trns_spec);
  DecodeLimits render_limits;
  render_limits.max_sample_bytes = kOverzoomMaxDecodedBytes;
  render_limits.min_width = 4;
  render_limits.max_side_without_alpha = kJpegMaxSide;
  render_limits.max_side_with_alpha = kPngMaxSide;
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"grey wider than a JPEG", png_of(grey_wide), false},
      {"grey at the JPEG limit", png_of(grey_at_limit), true},
      {"grey with alpha wider than a JPEG", png_of(grey_alpha_wide), true},
      {"grey with alpha wider than a PNG", png_of(make_raster(kPngMaxSide + 1, 1, 2)), false},
      {"grey with transparency wider than a JPEG", grey_trns_wide, true},
      {"RGB taller than a JPEG", png_of(rgb_tall), false},
      {"narrower than the grid", narrow, false},
      {"JPEG within every limit", write_jpeg(gradient(16, 16, 3)), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DecodedImage img;
    EXPECT_EQ(decode_image(k.bytes, render_limits, img), k.decodes);
    EXPECT_TRUE(decode_image(k.bytes, kOverzoomMaxDecodedBytes, img));  // the data itself is sound
  }
  EXPECT_FALSE(render_overzoom(png_of(grey_wide), 1, 0, 0));
  EXPECT_FALSE(render_overzoom(png_of(rgb_tall), 1, 0, 0));
  EXPECT_FALSE(render_overzoom(narrow, 2, 0, 0));
  // A side of exactly kJpegMaxSide still encodes as JPEG.
  EXPECT_TRUE(render_overzoom(png_of(grey_at_limit), 1, 0, 0));
}

// Keeps only the first keep bytes.
std::string with_chunk_cut(const std::string& png, size_t keep) { return png.substr(0, keep); }

TEST(Overzoom, WhatIsNotAWholePngOrJpegGivesNothing) {
  const std::string png = png_of(random_raster(64, 64, 4, 8, 4));
  const std::string jpeg = write_jpeg(gradient(64, 64, 3));
  std::string corrupt_png = png;
  corrupt_png[png.size() / 2] ^= 0x55;  // inside IDAT: CRC mismatch
  std::string corrupt_jpeg = jpeg;
  // Overwrites 64 bytes in the middle of the entropy-coded data.
  for (size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 64; ++i) corrupt_jpeg[i] = char(0xFF);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!", 20)},
      {"webp", std::string("RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00", 20)},
      {"bmp", std::string("BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00", 16)},
      {"tiff", std::string("II*\x00\x08\x00\x00\x00", 8)},
      {"png signature only", png.substr(0, 8)},
      {"png cut in its image data", with_chunk_cut(png, png.size() / 2)},
      {"png without IEND", with_chunk_cut(png, png.size() - 12)},
      {"png with a damaged chunk", corrupt_png},
      {"jpeg signature only", jpeg.substr(0, 3)},
      {"jpeg cut short", jpeg.substr(0, jpeg.size() / 2)},
      {"jpeg without EOI", jpeg.substr(0, jpeg.size() - 2)},
      {"jpeg with damaged data", corrupt_jpeg},
      {"text", "<html>no tile here</html>"},
  };
  // Every case must give nothing, while the untouched sources below must still render.
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(render_overzoom(bytes, 1, 0, 0)) << name;
  EXPECT_TRUE(render_overzoom(png, 1, 0, 0));
  EXPECT_TRUE(render_overzoom(jpeg, 1, 0, 0));
}

// Bitwise reflected CRC-32 with the 0xEDB88320 polynomial, starting from all ones and inverted at
// the end, as PNG chunk CRCs use.
uint32_t crc32_of(const std::string& s) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Four bytes, most significant first.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Length of data only, then type, data, and a CRC taken over type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(uint32_t(data.size())) + type + data + be32(crc32_of(type + data));
}

// A PNG header that promises more than the decode limit, followed by a little data.
std::string png_bomb(uint32_t w, uint32_t h) {
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  const std::string idat("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

TEST(Overzoom, DecodeLimitStopsBombsBeforeTheyAreDecoded) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(render_overzoom(png_bomb(16385, 8192), 1, 0, 0));  // 512 MiB + 64 KiB of RGBA
  EXPECT_FALSE(render_overzoom(png_bomb(1u << 20, 1u << 20), 1, 0, 0));
  // A JPEG header of 60000 x 60000 RGB (10 GB of samples).
  std::string jpeg = write_jpeg(gradient(16, 16, 3));
  // Finds SOF0; bytes i+5..i+8 are the big-endian height and width, each set to 60000 here.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (uint8_t(jpeg[i]) == 0xFF && uint8_t(jpeg[i + 1]) == 0xC0) {
      jpeg[i + 5] = jpeg[i + 7] = char(0xEA);
      jpeg[i + 6] = jpeg[i + 8] = char(0x60);
      break;
    }
  EXPECT_FALSE(render_overzoom(jpeg, 1, 0, 0));
  // Refused from the header alone: nothing near that size was allocated or touched.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// A whole, valid PNG of zero samples that decodes to hundreds of MiB yet takes
// milliseconds to make: every row is compressed alone after a full flush, so each row's
// bytes are the same and are compressed once; the checksum is combined row by row.
std::string zero_png(uint32_t w, uint32_t h, int color_type, uint32_t channels, uint32_t depth) {
  const std::vector<uint8_t> row(size_t{w} * channels * depth / 8 + 1, 0);  // filter byte 0, then samples
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) return {};
  auto pass = [&](int flush, const uint8_t* in, size_t n) {
    std::string out;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    unsigned char buf[65536];
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in != 0);
    return out;
  };
  const std::string first = pass(Z_FULL_FLUSH, row.data(), row.size());
  const std::string again = pass(Z_FULL_FLUSH, row.data(), row.size());
  // If a flushed row did not compress to the same bytes twice, repeating it would be wrong, so it
  // gives up.
  if (pass(Z_FULL_FLUSH, row.data(), row.size()) != again) return {};
  std::string tail = pass(Z_FINISH, nullptr, 0);
  deflateEnd(&z);
  // Adler-32 of one row, combined h times to give the checksum of all h rows.
  const uLong row_adler = adler32(adler32(0, nullptr, 0), row.data(), static_cast<uInt>(row.size()));
  uLong adler = adler32(0, nullptr, 0);
  for (uint32_t y = 0; y < h; ++y) adler = adler32_combine(adler, row_adler, static_cast<z_off_t>(row.size()));
  // The zlib trailer is the big-endian Adler-32 of every uncompressed byte. The stream saw only
  // three rows, so its own trailer is replaced.
  tail.replace(tail.size() - 4, 4, be32(static_cast<uint32_t>(adler)));
  std::string idat = first;
  for (uint32_t y = 1; y < h; ++y) idat += again;
  idat += tail;
  const std::string ihdr = be32(w) + be32(h) + std::string{char(depth), char(color_type), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

// The enlargement has the parent's size, so a parent that decodes large costs seconds and
// hundreds of MiB: one whose decoded samples pass the limit is refused from its header,
// one at the limit is still enlarged.
TEST(Overzoom, ParentsThatDecodeBeyondTheLimitGiveNothing) {
  // The limit is 2,097,152 bytes. 512 by 512 RGBA at 16 bits and 1024 by 1024 grey+alpha at 8 bits
  // each reach it exactly, and one more row passes it.
  static_assert(kOverzoomMaxDecodedBytes == uint64_t{512} * 512 * 4 * 2);
  struct Case {
    const char* name;
    uint32_t w, h;
    int color_type;
    uint32_t channels, depth;
    bool renders;
  };
  const Case cases[] = {
      {"1,000,000 x 268 grey with alpha (0.5 MB of PNG, 511 MiB decoded)", 1000000, 268, PNG_COLOR_TYPE_GRAY_ALPHA, 2,
       8, false},
      {"the largest tile: 512 x 512 RGBA, 16-bit", 512, 512, PNG_COLOR_TYPE_RGB_ALPHA, 4, 16, true},
      {"one row more", 512, 513, PNG_COLOR_TYPE_RGB_ALPHA, 4, 16, false},
      {"grey with alpha at the limit", 1024, 1024, PNG_COLOR_TYPE_GRAY_ALPHA, 2, 8, true},
      {"grey with alpha one row beyond the limit", 1024, 1025, PNG_COLOR_TYPE_GRAY_ALPHA, 2, 8, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string parent = zero_png(k.w, k.h, k.color_type, k.channels, k.depth);
    ASSERT_FALSE(parent.empty());
    // Decodes without the overzoom limit only the small parents; the million-wide one would decode
    // to about 511 MiB.
    if (k.w <= 1024) {  // the image itself is sound: it decodes without the limit
      DecodedImage img;
      ASSERT_TRUE(decode_image(parent, uint64_t{1} << 30, img));
      EXPECT_EQ(img.width, k.w);
      EXPECT_EQ(img.height, k.h);
    }
    // Tile (1, 0) at dz 1; a rendered result must keep the parent's size, colour type and depth.
    const auto out = render_overzoom(parent, 1, 1, 0);
    ASSERT_EQ(out.has_value(), k.renders);
    if (!out) continue;
    const PngHeader h = png_header(*out);
    EXPECT_EQ(h.w, k.w);
    EXPECT_EQ(h.h, k.h);
    EXPECT_EQ(h.color_type, k.color_type);
    EXPECT_EQ(h.depth, int(k.depth));
  }
}

// Results must be deterministic and free of shared state: each thread alternates a parent with
// junk and compares bytes with the single-threaded result. Each thread counts only into its own
// slot of bad, so the counters need no lock.
TEST(Overzoom, CallsDoNotDisturbEachOther) {
  const std::string a = write_jpeg(gradient(256, 256, 3));
  const std::string b = png_of(random_raster(96, 80, 2, 16, 9));
  const auto ra = render_overzoom(a, 1, 1, 0), rb = render_overzoom(b, 2, 3, 1);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(render_overzoom(a, 1, 1, 0), ra);
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bad[t] += render_overzoom(t % 2 ? a : b, t % 2 ? 1 : 2, t % 2 ? 1 : 3, t % 2 ? 0 : 1) != (t % 2 ? ra : rb);
        bad[t] += render_overzoom("junk", 1, 0, 0).has_value();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace pelliton
