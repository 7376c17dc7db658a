// Enlargement of a coarser tile against its peer in the same run: decoding the same tile
// and encoding it again with the same libraries (libjpeg-turbo, libpng), which is the
// least any enlargement must do. Prints the median ratio of paired, interleaved timings
// (targets: JPEG at most 2.0x, PNG at most 1.5x).
// Then, for parents that decode large (the widest ones refused from their header, the
// costliest ones still rendered), the CPU time and the rise of peak memory of one render,
// min / median / max over 9 runs.
//   overzoom_bench [rounds]
//   overzoom_bench memory [runs]    only the CPU time and peak memory of large parents

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <time.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "tiles/overzoom.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Raster {
  uint32_t w = 0, h = 0, ch = 0;
  std::vector<uint8_t> px;
};

// ---- the peer: plain libjpeg-turbo / libpng decode and encode (valid input only)

Raster jpeg_decode(const std::string& data) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr e{};
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  Raster r{d.output_width, d.output_height, 3, {}};
  r.px.resize(size_t{r.w} * r.h * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &r.px[size_t{d.output_scanline} * r.w * 3];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return r;
}

std::string jpeg_encode(const Raster& r, bool subsample, int quality = 85, bool progressive = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = r.w;
  c.image_height = r.h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (!subsample)
    for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&r.px[size_t{c.next_scanline} * r.w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string s(reinterpret_cast<char*>(out), size);
  std::free(out);
  return s;
}

struct PngIn {
  const std::string* s;
  size_t pos;
};

Raster png_decode(const std::string& data) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) std::abort();
  PngIn in{&data, 0};
  png_set_read_fn(p, &in, [](png_structp pp, png_bytep out, size_t n) {
    auto* i = static_cast<PngIn*>(png_get_io_ptr(pp));
    std::memcpy(out, i->s->data() + i->pos, n);
    i->pos += n;
  });
  png_read_info(p, info);
  png_set_expand(p);
  png_read_update_info(p, info);
  Raster r{png_get_image_width(p, info), png_get_image_height(p, info), png_get_channels(p, info), {}};
  const size_t rb = png_get_rowbytes(p, info);
  r.px.resize(rb * r.h);
  std::vector<png_bytep> rows(r.h);
  for (uint32_t y = 0; y < r.h; ++y) rows[y] = &r.px[y * rb];
  png_read_image(p, rows.data());
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return r;
}

// A PNG write into a string; the structs are freed however the writer is left.
struct PngWriter {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  std::string out;

  PngWriter() {
    png_set_write_fn(
        p, &out,
        [](png_structp pp, png_bytep d, size_t n) {
          static_cast<std::string*>(png_get_io_ptr(pp))->append(reinterpret_cast<char*>(d), n);
        },
        [](png_structp) {});
  }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  ~PngWriter() { png_destroy_write_struct(&p, &info); }

  std::string finish() {
    png_write_end(p, nullptr);
    return std::move(out);
  }
};

std::string png_encode(const Raster& r, int level) {
  PngWriter w;
  png_structp p = w.p;
  png_infop info = w.info;
  if (setjmp(png_jmpbuf(p))) std::abort();
  if (level >= 0) png_set_compression_level(p, level);
  png_set_IHDR(p, info, r.w, r.h, 8, r.ch == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (uint32_t y = 0; y < r.h; ++y) png_write_row(p, &r.px[size_t{y} * r.w * r.ch]);
  return w.finish();
}

// ---- test tiles

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

// An aerial-photo-like tile: smooth structure plus grain.
Raster photo() {
  Raster r{256, 256, 3, std::vector<uint8_t>(256 * 256 * 3)};
  std::mt19937 rng(1);
  std::normal_distribution<double> grain(0, 6);
  for (uint32_t y = 0; y < 256; ++y)
    for (uint32_t x = 0; x < 256; ++x) {
      const double b[3] = {90 + 60 * std::sin(x / 37.0) + 40 * std::cos(y / 23.0),
                           110 + 50 * std::sin((x + y) / 51.0) + 30 * std::sin(y / 13.0),
                           80 + 70 * std::cos((double(x) - y) / 41.0)};
      for (int k = 0; k < 3; ++k) r.px[(y * 256 + x) * 3 + k] = clamp8(b[k] + grain(rng));
    }
  return r;
}

// A rendered-map-like tile: flat areas, roads, a river.
Raster map_tile() {
  Raster r{256, 256, 4, std::vector<uint8_t>(256 * 256 * 4)};
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      uint8_t c[4] = {242, 239, 233, 255};
      if ((x / 64 + y / 48) % 3 == 0) c[0] = 205, c[1] = 235, c[2] = 176;
      if (std::abs((x + 2 * y) % 97 - 48) < 3 || std::abs(y - 130 - x / 5) < 4) c[0] = c[1] = c[2] = 255;
      if (std::abs(x - 180) < 2) c[0] = 170, c[1] = 211, c[2] = 223;
      if (x < 40 && y < 40) c[3] = 0;  // a transparent corner
      std::memcpy(&r.px[(size_t(y) * 256 + x) * 4], c, 4);
    }
  return r;
}

// ---- paired timing

double now_us() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figure {
  double peer_us, ours_us, ratio;
};

// Each round times the peer, ours, and the peer again back to back, so drift on a shared
// machine cancels out; the figure is the median over the rounds.
Figure paired(const std::function<void()>& peer, const std::function<void()>& ours, int rounds, int iters) {
  for (int i = 0; i < iters; ++i) peer(), ours();  // warm up
  std::vector<double> p, o, r;
  for (int k = 0; k < rounds; ++k) {
    double t0 = now_us();
    for (int i = 0; i < iters; ++i) peer();
    double t1 = now_us();
    for (int i = 0; i < iters; ++i) ours();
    double t2 = now_us();
    for (int i = 0; i < iters; ++i) peer();
    double t3 = now_us();
    const double a = ((t1 - t0) + (t3 - t2)) / 2 / iters, b = (t2 - t1) / iters;
    p.push_back(a);
    o.push_back(b);
    r.push_back(b / a);
  }
  return {median(p), median(o), median(r)};
}

void report(const char* name, const Figure& f, double target) {
  std::printf("%-58s peer %7.1f us  overzoom %7.1f us  ratio %.2fx (target <= %.1fx)\n", name, f.peer_us, f.ours_us,
              f.ratio, target);
  std::fflush(stdout);
}

// ---- CPU time and peak memory of one render, for parents that decode large

// Peak resident size of the process since the last reset, in bytes (Linux).
uint64_t peak_rss() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

void reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A PNG of `width` x `height` samples of zero, grey (1 channel) or grey with alpha (2
// channels): a few hundred kilobytes that decode to width x height x channels bytes (made
// with run-length compression, which is the quickest on zeros).
std::string zero_png(uint32_t width, uint32_t height, int channels) {
  PngWriter w;
  png_structp p = w.p;
  png_infop info = w.info;
  png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(p, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_GRAY_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(p, 9);
  png_set_compression_strategy(p, Z_RLE);
  png_write_info(p, info);
  std::vector<uint8_t> row(size_t{width} * channels, 0);
  for (uint32_t y = 0; y < height; ++y) png_write_row(p, row.data());
  return w.finish();
}

// Noise in every sample: the costliest content for the PNG encoder, at 8 or 16 bits.
std::string noise_png(uint32_t width, uint32_t height, int channels, int depth) {
  PngWriter w;
  png_structp p = w.p;
  png_infop info = w.info;
  static constexpr int kTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(p, info, width, height, depth, kTypes[channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, 1);
  png_write_info(p, info);
  std::mt19937 rng(7);
  std::vector<uint8_t> row(size_t{width} * channels * (depth / 8));
  for (uint32_t y = 0; y < height; ++y) {
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    png_write_row(p, row.data());
  }
  return w.finish();
}

// Noise as an RGB JPEG (4:4:4, quality 95), baseline or progressive.
std::string noise_jpeg(uint32_t width, uint32_t height, bool progressive) {
  Raster r{width, height, 3, std::vector<uint8_t>(size_t{width} * height * 3)};
  std::mt19937 rng(9);
  for (auto& b : r.px) b = static_cast<uint8_t>(rng());
  return jpeg_encode(r, false, 95, progressive);
}

// Renders `src` `runs` times (dz 1, the top-right square) and prints the minimum, median and
// maximum of the render's CPU time and of the rise of the process's peak memory during it
// (targets: 250 ms, and 64 MiB above the output).
void report_cost(const char* name, const std::string& src, int runs) {
  std::vector<double> cpu, rise;
  size_t out_size = 0;
  bool rendered = false;
  for (int i = 0; i < runs; ++i) {
    reset_peak_rss();
    const uint64_t before = peak_rss();
    const double t0 = thread_cpu_ms();
    auto out = pelliton::render_overzoom(src, 1, 1, 0);
    cpu.push_back(thread_cpu_ms() - t0);
    rise.push_back(double(peak_rss() - before) / (1 << 20));
    rendered = out.has_value();
    out_size = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  auto mmm = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), median(v), v.back()};
  };
  const auto c = mmm(cpu);
  const auto m = mmm(rise);
  std::printf("%-46s %-8s CPU ms %6.1f / %6.1f / %6.1f (target <= 250)  peak +MiB %5.1f / %5.1f / %5.1f "
              "(target <= 64 + output %.1f)\n",
              name, rendered ? "an image" : "nothing", c[0], c[1], c[2], m[0], m[1], m[2],
              double(out_size) / (1 << 20));
  std::fflush(stdout);
}

void report_costs(int runs) {
  std::printf("one render at dz 1, min / median / max over %d runs:\n", runs);
  // A few hundred kilobytes each that decode to hundreds of MiB: refused from the header.
  const std::string wide_alpha = zero_png(1000000, 268, 2);
  char name[128];
  std::snprintf(name, sizeof name, "PNG 1,000,000 x 268 grey+alpha (%.2f MB)", wide_alpha.size() / 1e6);
  report_cost(name, wide_alpha, runs);
  report_cost("PNG 536,870,848 x 1 grey", zero_png(536870848, 1, 1), runs);
  report_cost("PNG 67,108,864 x 1 grey+alpha", zero_png(67108864, 1, 2), runs);
  // The costliest parents still rendered: noise, at the limit of decoded samples.
  report_cost("PNG 512 x 512 RGBA 16-bit noise", noise_png(512, 512, 4, 16), runs);
  report_cost("PNG 724 x 724 RGBA noise", noise_png(724, 724, 4, 8), runs);
  report_cost("PNG 1,000,000 x 1 grey+alpha noise", noise_png(1000000, 1, 2, 8), runs);
  report_cost("JPEG 836 x 836 RGB noise, baseline", noise_jpeg(836, 836, false), runs);
  report_cost("JPEG 836 x 836 RGB noise, progressive", noise_jpeg(836, 836, true), runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") {
    report_costs(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const int iters = 20;

  const Raster ph = photo();
  for (bool subsampled : {true, false}) {
    const std::string src = jpeg_encode(ph, subsampled);
    auto peer = [&] { benchmark::DoNotOptimize(jpeg_encode(jpeg_decode(src), false)); };
    for (uint32_t dz : {1u, 3u, 8u}) {
      auto ours = [&] { benchmark::DoNotOptimize(pelliton::render_overzoom(src, dz, (1u << dz) - 1, 0)); };
      char name[128];
      std::snprintf(name, sizeof name, "JPEG 256x256 RGB %s, dz %u vs decode+encode", subsampled ? "4:2:0" : "4:4:4",
                    dz);
      report(name, paired(peer, ours, rounds, iters), 2.0);
    }
  }

  const Raster map = map_tile();
  const std::string png_src = png_encode(map, -1);
  // Like for like: the peer encodes with the compression level the enlargement uses.
  auto peer1 = [&] { benchmark::DoNotOptimize(png_encode(png_decode(png_src), 1)); };
  auto peer_default = [&] { benchmark::DoNotOptimize(png_encode(png_decode(png_src), -1)); };
  auto ours = [&] { benchmark::DoNotOptimize(pelliton::render_overzoom(png_src, 1, 1, 0)); };
  report("PNG 256x256 RGBA map, dz 1 vs decode+encode (level 1)", paired(peer1, ours, rounds, iters / 2), 1.5);
  report("PNG 256x256 RGBA map, dz 1 vs decode+encode (libpng default)", paired(peer_default, ours, rounds, iters / 2),
         1.5);
  report_costs(9);
  return 0;
}
