#include "tiles/image_codec.hpp"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace pelliton {

// The libraries report errors by longjmp. Each codec call runs in a "body" function that
// holds setjmp and only trivially destructible locals; the library state and every C++
// object live in the caller's frame and are released by ordinary destructors afterwards.

namespace {

// Decoded storage up to this size stays with the thread for the next decode (tile-sized
// images: no fresh pages per call); larger blocks are released.
constexpr size_t kKeepDecoded = size_t{8} << 20;

// Encoded rows above this many bytes are written without PNG filtering.
constexpr uint64_t kWideRow = uint64_t{1} << 20;

thread_local std::unique_ptr<uint8_t[]> t_decoded;
thread_local size_t t_decoded_capacity = 0;

bool append(std::string& s, const void* p, size_t n) noexcept {
  try {
    s.append(static_cast<const char*>(p), n);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

ImageFormat sniff_image_format(std::string_view bytes) {
  static constexpr unsigned char kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr unsigned char kJpeg[3] = {0xFF, 0xD8, 0xFF};
  if (bytes.size() >= sizeof kPng && std::memcmp(bytes.data(), kPng, sizeof kPng) == 0) return ImageFormat::png;
  if (bytes.size() >= sizeof kJpeg && std::memcmp(bytes.data(), kJpeg, sizeof kJpeg) == 0) return ImageFormat::jpeg;
  return ImageFormat::unknown;
}

DecodedImage::~DecodedImage() {
  if (storage_ && capacity_ <= kKeepDecoded && capacity_ > t_decoded_capacity) {
    t_decoded = std::move(storage_);
    t_decoded_capacity = capacity_;
  }
}

uint8_t* DecodedImage::allocate(size_t bytes) {
  if (storage_ && capacity_ >= bytes) return data_ = storage_.get();
  if (t_decoded && t_decoded_capacity >= bytes) {
    storage_ = std::move(t_decoded);
    capacity_ = t_decoded_capacity;
    t_decoded_capacity = 0;
    return data_ = storage_.get();
  }
  storage_.reset(new (std::nothrow) uint8_t[std::max<size_t>(bytes, 1)]);
  capacity_ = storage_ ? std::max<size_t>(bytes, 1) : 0;
  data_ = storage_.get();
  return data_;
}

// ---------------------------------------------------------------------------- PNG

namespace {

struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->size - in->pos) png_error(png, "truncated");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

void png_write_string(png_structp png, png_bytep data, size_t n) {
  if (!append(*static_cast<std::string*>(png_get_io_ptr(png)), data, n)) png_error(png, "out of memory");
}
void png_flush_nothing(png_structp) {}

struct PngReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngInput input{};
  ~PngReadState() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

static_assert(kJpegMaxSide == JPEG_MAX_DIMENSION);

static_assert(kPngMaxSide == PNG_USER_WIDTH_MAX && kPngMaxSide == PNG_USER_HEIGHT_MAX);

// The header test of a decode: whether the image may be decoded at all.
bool within_limits(const DecodeLimits& limits, uint32_t width, uint32_t height, uint32_t channels,
                   uint64_t sample_bytes) {
  if (sample_bytes > limits.max_sample_bytes || width < limits.min_width) return false;
  const bool alpha = channels == 2 || channels == 4;
  const uint32_t side = alpha ? limits.max_side_with_alpha : limits.max_side_without_alpha;
  return width <= side && height <= side;
}

bool decode_png_body(PngReadState& st, const DecodeLimits& limits, DecodedImage& out) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  // No limit on the sides beyond the format's own; the sample limit below is what counts.
  png_set_user_limits(st.png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(st.png, &st.input, png_read_memory);
  png_read_info(st.png, st.info);
  const uint32_t width = png_get_image_width(st.png, st.info);
  const uint32_t height = png_get_image_height(st.png, st.info);
  // The layout that the expansion below will give, from the header chunks alone: it is
  // judged before libpng allocates its own row buffers (two rows, each as wide as the
  // image) or anything is decoded.
  {
    const int type = png_get_color_type(st.png, st.info);
    const bool trns = png_get_valid(st.png, st.info, PNG_INFO_tRNS) != 0;
    uint32_t expected = (type & PNG_COLOR_MASK_COLOR) ? 3 : 1;
    if ((type & PNG_COLOR_MASK_ALPHA) || trns) ++expected;
    const uint64_t sample = png_get_bit_depth(st.png, st.info) == 16 ? 2 : 1;
    if (!within_limits(limits, width, height, expected, uint64_t{width} * height * expected * sample)) return false;
  }
  png_set_expand(st.png);
  if (png_get_bit_depth(st.png, st.info) == 16 && std::endian::native == std::endian::little) png_set_swap(st.png);
  const int passes = png_set_interlace_handling(st.png);
  png_read_update_info(st.png, st.info);
  const uint32_t channels = png_get_channels(st.png, st.info);
  const uint32_t depth = png_get_bit_depth(st.png, st.info);
  if (width == 0 || height == 0 || channels < 1 || channels > 4 || (depth != 8 && depth != 16)) return false;
  const uint64_t row = uint64_t{width} * channels * (depth / 8);
  if (row != png_get_rowbytes(st.png, st.info)) return false;
  if (!within_limits(limits, width, height, channels, row * height)) return false;
  uint8_t* px = out.allocate(row * height);
  if (!px) return false;
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < height; ++y) png_read_row(st.png, px + y * row, nullptr);
  // Reads up to IEND, so that a file cut short after its image data still fails.
  png_read_end(st.png, nullptr);
  out.width = width;
  out.height = height;
  out.layout = PixelLayout{channels, depth / 8};
  out.stride = row;
  return true;
}

bool decode_png(std::string_view bytes, const DecodeLimits& limits, DecodedImage& out) {
  PngReadState st;
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!st.png) return false;
  st.info = png_create_info_struct(st.png);
  if (!st.info) return false;
  st.input = PngInput{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  return decode_png_body(st, limits, out);
}

struct PngWriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string out;
  ~PngWriteState() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

bool encode_png_body(PngWriteState& st, uint32_t width, uint32_t height, PixelLayout layout, RowSource rows) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  static constexpr int kColorTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(st.png, &st.out, png_write_string, png_flush_nothing);
  // The result is shown once and stored nowhere: favour speed over size (level 1 is about
  // three times faster than the default on enlarged tiles, for slightly larger files).
  png_set_compression_level(st.png, 1);
  png_set_IHDR(st.png, st.info, width, height, static_cast<int>(layout.sample_bytes * 8),
               kColorTypes[layout.channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // libpng keeps up to three more copies of a row to choose its filters; for rows far wider
  // than any tile that would triple the memory of a render, so they go unfiltered.
  if (uint64_t{width} * layout.channels * layout.sample_bytes > kWideRow)
    png_set_filter(st.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(st.png, st.info);
  if (layout.sample_bytes == 2 && std::endian::native == std::endian::little) png_set_swap(st.png);
  for (uint32_t y = 0; y < height; ++y) png_write_row(st.png, rows.next(rows.context));
  png_write_end(st.png, nullptr);
  return true;
}

// ---------------------------------------------------------------------------- JPEG

struct JpegError {
  jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// libjpeg only warns about damaged data and goes on with made-up samples; such an image
// is refused like any other corrupt one. Harmless oddities (unknown JFIF version, a bad ICC
// chunk, stray bytes between markers) stay warnings.
void jpeg_message(j_common_ptr c, int level) {
  if (level >= 0) return;
  switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_TOO_MUCH_DATA:
      jpeg_fail(c);
    default:
      break;
  }
}
void jpeg_quiet(j_common_ptr) {}

void init_jpeg_error(JpegError& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_fail;
  e.mgr.emit_message = jpeg_message;
  e.mgr.output_message = jpeg_quiet;
}

struct JpegReadState {
  JpegError err{};
  jpeg_decompress_struct info{};  // zeroed: destroying it before creation is harmless
  ~JpegReadState() { jpeg_destroy_decompress(&info); }
};

bool decode_jpeg_body(JpegReadState& st, std::string_view bytes, const DecodeLimits& limits, DecodedImage& out) {
  if (setjmp(st.err.jump)) return false;
  jpeg_create_decompress(&st.info);
  jpeg_mem_src(&st.info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&st.info, TRUE) != JPEG_HEADER_OK) return false;
  st.info.out_color_space = st.info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&st.info);
  const uint32_t width = st.info.output_width;
  const uint32_t height = st.info.output_height;
  const uint32_t channels = static_cast<uint32_t>(st.info.output_components);
  if (width == 0 || height == 0 || (channels != 1 && channels != 3)) return false;
  const uint64_t row = uint64_t{width} * channels;
  if (!within_limits(limits, width, height, channels, row * height)) return false;
  uint8_t* px = out.allocate(row * height);
  if (!px) return false;
  jpeg_start_decompress(&st.info);
  while (st.info.output_scanline < height) {
    JSAMPROW r[16];
    const uint32_t n = std::min<uint32_t>(16, height - st.info.output_scanline);
    for (uint32_t i = 0; i < n; ++i) r[i] = px + (st.info.output_scanline + i) * row;
    if (jpeg_read_scanlines(&st.info, r, n) == 0) return false;
  }
  // Reads up to EOI, so that a file cut short still fails.
  jpeg_finish_decompress(&st.info);
  out.width = width;
  out.height = height;
  out.layout = PixelLayout{channels, 1};
  out.stride = row;
  return true;
}

bool decode_jpeg(std::string_view bytes, const DecodeLimits& limits, DecodedImage& out) {
  JpegReadState st;
  init_jpeg_error(st.err);
  st.info.err = &st.err.mgr;
  return decode_jpeg_body(st, bytes, limits, out);
}

struct JpegStringDest {
  jpeg_destination_mgr mgr;  // first: libjpeg hands back a pointer to it
  std::string* out;
  unsigned char buf[16384];
};

void jpeg_dest_init(j_compress_ptr c) {
  auto* d = reinterpret_cast<JpegStringDest*>(c->dest);
  d->mgr.next_output_byte = d->buf;
  d->mgr.free_in_buffer = sizeof d->buf;
}

void jpeg_out_of_memory(j_compress_ptr c) {
  c->err->msg_code = JERR_OUT_OF_MEMORY;
  c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
}

boolean jpeg_dest_empty(j_compress_ptr c) {
  auto* d = reinterpret_cast<JpegStringDest*>(c->dest);
  if (!append(*d->out, d->buf, sizeof d->buf)) jpeg_out_of_memory(c);
  d->mgr.next_output_byte = d->buf;
  d->mgr.free_in_buffer = sizeof d->buf;
  return TRUE;
}

void jpeg_dest_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<JpegStringDest*>(c->dest);
  if (!append(*d->out, d->buf, sizeof d->buf - d->mgr.free_in_buffer)) jpeg_out_of_memory(c);
}

struct JpegWriteState {
  JpegError err{};
  jpeg_compress_struct info{};
  JpegStringDest dest{};
  std::string out;
  ~JpegWriteState() { jpeg_destroy_compress(&info); }
};

bool encode_jpeg_body(JpegWriteState& st, uint32_t width, uint32_t height, int quality, RowSource rows) {
  if (setjmp(st.err.jump)) return false;
  jpeg_create_compress(&st.info);
  st.info.dest = &st.dest.mgr;
  st.info.image_width = width;
  st.info.image_height = height;
  st.info.input_components = 3;
  st.info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&st.info);
  jpeg_set_quality(&st.info, quality, TRUE);
  st.info.optimize_coding = FALSE;
  for (int i = 0; i < 3; ++i) {
    st.info.comp_info[i].h_samp_factor = 1;
    st.info.comp_info[i].v_samp_factor = 1;
  }
  st.info.write_JFIF_header = TRUE;
  st.info.JFIF_major_version = 1;
  st.info.JFIF_minor_version = 2;
  st.info.density_unit = 0;
  st.info.X_density = 1;
  st.info.Y_density = 1;
  st.info.write_Adobe_marker = FALSE;
  jpeg_start_compress(&st.info, TRUE);
  for (uint32_t y = 0; y < height; ++y) {
    JSAMPROW r = const_cast<JSAMPROW>(rows.next(rows.context));
    jpeg_write_scanlines(&st.info, &r, 1);
  }
  jpeg_finish_compress(&st.info);
  return true;
}

}  // namespace

bool decode_image(std::string_view bytes, uint64_t max_sample_bytes, DecodedImage& out) {
  DecodeLimits limits;
  limits.max_sample_bytes = max_sample_bytes;
  return decode_image(bytes, limits, out);
}

bool decode_image(std::string_view bytes, const DecodeLimits& limits, DecodedImage& out) {
  switch (sniff_image_format(bytes)) {
    case ImageFormat::png: return decode_png(bytes, limits, out);
    case ImageFormat::jpeg: return decode_jpeg(bytes, limits, out);
    case ImageFormat::unknown: break;
  }
  return false;
}

std::optional<std::string> encode_png(uint32_t width, uint32_t height, PixelLayout layout, RowSource rows) {
  if (layout.channels < 1 || layout.channels > 4 || (layout.sample_bytes != 1 && layout.sample_bytes != 2))
    return std::nullopt;
  PngWriteState st;
  st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!st.png) return std::nullopt;
  st.info = png_create_info_struct(st.png);
  if (!st.info) return std::nullopt;
  if (!encode_png_body(st, width, height, layout, rows)) return std::nullopt;
  return std::move(st.out);
}

std::optional<std::string> encode_jpeg_rgb(uint32_t width, uint32_t height, int quality, RowSource rows) {
  JpegWriteState st;
  init_jpeg_error(st.err);
  st.info.err = &st.err.mgr;
  st.dest.mgr.init_destination = jpeg_dest_init;
  st.dest.mgr.empty_output_buffer = jpeg_dest_empty;
  st.dest.mgr.term_destination = jpeg_dest_term;
  st.dest.out = &st.out;
  if (!encode_jpeg_body(st, width, height, quality, rows)) return std::nullopt;
  return std::move(st.out);
}

}  // namespace pelliton
